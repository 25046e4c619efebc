/*
 * Splits the two strings a channel is configured with into items, holds each item against the keys
 * of its string, and turns what is found into warning lines. ChannelStringWarnings walks the
 * channels in order; CheckString converts one string, has ItemsOf cut it up, and passes the items
 * to JudgeItem one after another. A set of keys met so far goes along with them, so a repeated key
 * is noticed within one string and not across strings or channels. The configuration itself is
 * left unchanged.
 */
#include "config/ChannelStringCheck.h"

#include <optional>
#include <set>

#include "core/TextCodec.h"

namespace qvr::runner {

namespace {

// The keys the channel reads, each followed by ':'. The parameter string is read without
// regard to the case of a-z; the dial settings in upper case only.
const std::vector<std::string> kParamKeys = {"SLEEP", "ACTIVE", "CMD"};
const std::vector<std::string> kDialKeys = {"DIALPORT", "DIALTYPE"};

// The keys are held by reference, so the vector named here must outlive the rules; the two lists
// above live as long as the program.
struct StringRules {
    const char* configKey;  // "channel.param"
    const std::vector<std::string>& keys;
    bool anyCase;
};

bool IsSeparator(char c) {
    return c == ',' || c == ';' || c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string UpperAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return text;
}

std::string Listed(const std::vector<std::string>& keys) {
    std::string out;
    for (const std::string& k : keys) {
        out += (out.empty() ? "" : ", ") + k;
    }
    return out;
}

bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The items of a string: what lies between commas, semicolons and blanks.
std::vector<std::string> ItemsOf(const std::string& text) {
    std::vector<std::string> items;
    std::string item;
    for (char c : text) {
        if (IsSeparator(c)) {
            if (!item.empty()) {
                items.push_back(item);
            }
            item.clear();
        } else {
            item += c;
        }
    }
    // The last item has no separator after it, so it is taken here. Runs of separators give no
    // empty items: "A:1,, B:2" yields two.
    if (!item.empty()) {
        items.push_back(item);
    }
    return items;
}

// What is wrong with one item, none when nothing is; seen holds the keys met so far in the
// string.
std::optional<std::string> JudgeItem(const std::string& item, const StringRules& rules,
                                     std::set<std::string>& seen) {
    const std::string known = Listed(rules.keys);
    // The first colon ends the key, and what follows is not looked at: "CMD:3:4" has the key CMD,
    // and "SLEEP:" passes.
    const std::size_t colon = item.find(':');
    if (colon == std::string::npos) {
        return "\"" + item + "\" is no KEY:VALUE item (the channel knows " + known +
               "); it is ignored";
    }
    const std::string key = item.substr(0, colon);
    const std::string asRead = rules.anyCase ? UpperAscii(key) : key;
    for (const std::string& k : rules.keys) {
        if (asRead == k) {
            // The set takes the list's spelling k, not the written one, so "sleep:5,SLEEP:9"
            // counts as the same key twice.
            if (!seen.insert(k).second) {
                return "key \"" + key + "\" given again: the channel uses the first";
            }
            return std::nullopt;
        }
    }
    // The channel finds its keys anywhere in the string: "XSLEEP:5" is read as SLEEP.
    for (const std::string& k : rules.keys) {
        // Tried after the exact match has failed for the whole list. The key found at the end is
        // entered as seen too, so in "XSLEEP:5,SLEEP:9" the second item is reported as given
        // again.
        if (EndsWith(asRead, k)) {
            const std::string none =
                "key \"" + key + "\" is none the channel knows (" + known + "); ";
            if (!seen.insert(k).second) {
                return none + "as " + k + " given again, the channel uses the first";
            }
            return none + "it reads it as " + k;
        }
    }
    // Reached with "dialport:3": the exact comparison failed on the case, and the folded key now
    // matches DIALPORT. With anyCase the key was folded before the first loop, so this step could
    // find nothing new.
    if (!rules.anyCase) {
        for (const std::string& k : rules.keys) {
            if (UpperAscii(key) == k) {
                return "key \"" + key + "\" is read in upper case only (" + k +
                       "); the channel ignores it";
            }
        }
    }
    return "unknown key \"" + key + "\" (the channel knows " + known + "); it is ignored";
}

void CheckString(const RunnerConfig& config, int line, const Text& gbk, const StringRules& rules,
                 std::vector<std::string>& out) {
    // Converted before any byte is examined: the second byte of a GBK character can fall in a-z,
    // and UpperAscii would alter it. In UTF-8 the bytes of a character beyond ASCII are all 0x80
    // or above.
    const std::string text = GbkToUtf8(gbk);
    std::set<std::string> seen;
    for (const std::string& item : ItemsOf(text)) {
        if (const std::optional<std::string> what = JudgeItem(item, rules, seen)) {
            out.push_back(EscapeControlBytes(config.file) + ":" + std::to_string(line) + ": " +
                          rules.configKey + ": " + EscapeControlBytes(*what));
        }
    }
}

}  // namespace

std::vector<std::string> ChannelStringWarnings(const RunnerConfig& config) {
    std::vector<std::string> out;
    for (const ChannelConfig& ch : config.channels) {
        CheckString(config, ch.paramLine, ch.param, {"channel.param", kParamKeys, true}, out);
        CheckString(config, ch.dialLine, ch.dial, {"channel.dial", kDialKeys, false}, out);
    }
    return out;
}

}  // namespace qvr::runner
