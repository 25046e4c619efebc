/*
 * Takes typed values out of one TOML table while keeping the first error and the set of keys asked
 * for. The typed reads go through Take, which records the key; Finish compares the table with that
 * record, so it must come after each key the section knows has been asked for. The reader holds
 * references to the table and the file name, which must outlive it.
 */
#include "config/TableReader.h"

#include <cstdint>

#include "config/ConfigErrorLine.h"
#include "core/TextCodec.h"

namespace qvr::runner {

int LineOf(const toml::source_region& region) {
    return static_cast<int>(region.begin.line);
}

bool TableReader::Int(const char* key, int& out, bool required, int minimum, int* line) {
    const toml::node* node = Take(key, required);
    // An absent optional key leaves out and line untouched and returns true, so the caller's
    // default stands; an absent required one returns false because Take has kept an error.
    if (!node) {
        return m_error.empty();
    }
    if (line) {
        *line = LineOf(node->source());
    }
    const auto* v = node->as_integer();
    if (!v) {
        return Fail(*node, key, "expected an integer");
    }
    const std::int64_t x = v->get();
    // Compared as 64 bits before the cast, which would change a value too large for int. tick_ms =
    // 0 with a minimum of 1 fails here, and host.tickMs stays 100.
    if (x < minimum || x > INT_MAX) {
        return Fail(*node, key,
                    "value " + std::to_string(x) + " out of range (at least " +
                        std::to_string(minimum) + ")");
    }
    out = static_cast<int>(x);
    return true;
}

bool TableReader::Bool(const char* key, bool& out) {
    const toml::node* node = Take(key, false);
    if (!node) {
        return m_error.empty();
    }
    const auto* v = node->as_boolean();
    if (!v) {
        return Fail(*node, key, "expected true or false");
    }
    out = v->get();
    return true;
}

bool TableReader::Utf8(const char* key, std::string& out, bool required, int* line) {
    const toml::node* node = Take(key, required);
    if (!node) {
        return m_error.empty();
    }
    const auto* v = node->as_string();
    if (!v) {
        return Fail(*node, key, "expected a string");
    }
    out = v->get();
    if (line) {
        *line = LineOf(node->source());
    }
    return true;
}

bool TableReader::Gbk(const char* key, Text& out, bool required, int* line) {
    std::string utf8;
    int at = 0;
    // Utf8 returns true for an absent optional key as well. Without this flag the empty local
    // would go on to Utf8ToGbk and out could lose its default, such as GPRS_SERIAL.
    const bool had = m_table.contains(key);
    if (!Utf8(key, utf8, required, &at)) {
        return false;
    }
    if (!had) {
        return true;
    }
    if (line) {
        *line = at;
    }
    if (!Utf8ToGbk(utf8, out)) {
        return FailAt(at, key, "text cannot be written in GBK");
    }
    return true;
}

bool TableReader::GbkList(const char* key, StringList& out, int* line) {
    const toml::node* node = Take(key, false);
    if (!node) {
        return m_error.empty();
    }
    *line = LineOf(node->source());
    const auto* arr = node->as_array();
    if (!arr) {
        return Fail(*node, key, "expected an array of strings");
    }
    // The file's list replaces the default instead of adding to it: protocols = [] leaves no
    // protocol, not LINK.
    out.clear();
    for (const toml::node& item : *arr) {
        const auto* s = item.as_string();
        if (!s) {
            return Fail(item, key, "expected an array of strings");
        }
        Text gbk;
        if (!Utf8ToGbk(s->get(), gbk)) {
            return Fail(item, key, "text cannot be written in GBK");
        }
        out.push_back(gbk);
    }
    return true;
}

bool TableReader::FailAt(int line, const std::string& key, const std::string& what) {
    if (m_error.empty()) {
        m_error = ConfigErrorLine(m_file, line, Qualified(key), what);
    }
    return false;
}

bool TableReader::Finish() {
    for (auto&& [k, v] : m_table) {
        if (!m_taken.count(std::string(k.str()))) {
            return FailAt(LineOf(k.source()), std::string(k.str()), "unknown key");
        }
    }
    return m_error.empty();
}

Result<> TableReader::Outcome() const {
    if (!m_error.empty()) {
        return Failure{m_error};
    }
    return {};
}

const toml::node* TableReader::Take(const char* key, bool required) {
    // Recorded even when the key is absent, which does no harm: Finish looks only at keys the
    // table has.
    m_taken.insert(key);
    const toml::node* node = m_table.get(key);
    if (!node && required) {
        FailAt(Line(), key, "missing key");
    }
    return node;
}

bool TableReader::Fail(const toml::node& node, const std::string& key, const std::string& what) {
    return FailAt(LineOf(node.source()), key, what);
}

std::string TableReader::Qualified(const std::string& key) const {
    return m_section.empty() ? key : m_section + "." + key;
}

}  // namespace qvr::runner
