// Reads one table of a TOML configuration: typed values by key, each key taken at most once,
// and at the end every key that nobody asked for reported as unknown. The first error wins and
// is kept as the one line "FILE:LINE: section.key: what is wrong".
//
// Each reading call returns whether reading may go on, so that a section reads as one chain:
//     r.Int("tick_ms", host.tickMs, false, 1) && r.Finish();
//     return r.Outcome();
#pragma once

#include <toml++/toml.h>

#include <climits>
#include <set>
#include <string>

#include "core/Result.h"
#include "host/Text.h"

namespace qvr::runner {

int LineOf(const toml::source_region& region);

class TableReader {
public:
    TableReader(const toml::table& table, std::string section, const Text& file)
        : m_table(table), m_section(std::move(section)), m_file(file) {}

    int Line() const { return LineOf(m_table.source()); }
    bool Has(const char* key) const { return m_table.contains(key); }
    bool IsInteger(const char* key) const {
        const toml::node* node = m_table.get(key);
        return node && node->is_integer();
    }

    bool Int(const char* key, int& out, bool required, int minimum = INT_MIN, int* line = nullptr);
    bool Bool(const char* key, bool& out);
    // A UTF-8 string of the file, as raw UTF-8.
    bool Utf8(const char* key, std::string& out, bool required, int* line = nullptr);
    // A string of the file, converted to the host's GBK.
    bool Gbk(const char* key, Text& out, bool required, int* line = nullptr);
    bool GbkList(const char* key, StringList& out, int* line);

    // Keeps what is wrong with key at line, unless an earlier error was kept; always false.
    bool FailAt(int line, const std::string& key, const std::string& what);
    // Every key that no one read.
    bool Finish();

    // What the reading came to: the first error kept, if any.
    Result<> Outcome() const;

private:
    const toml::node* Take(const char* key, bool required);
    bool Fail(const toml::node& node, const std::string& key, const std::string& what);
    std::string Qualified(const std::string& key) const;

    const toml::table& m_table;
    std::string m_section;
    const Text& m_file;
    std::string m_error;
    std::set<std::string> m_taken;
};

}  // namespace qvr::runner
