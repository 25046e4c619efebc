/*
 * Writes the log lines of channels and RTUs to one stream and, when a directory is set, to one
 * file per source; RunnerMessage writes the runner's own lines to stderr. Report works out the
 * source, builds the whole line, then writes it under m_mutex, with Append opening files on first
 * use. Each line goes out in a single write under a lock, so lines from different threads do not
 * mix.
 */
#include "LogWriter.h"

#include <cerrno>
#include <cstring>

#include "TextCodec.h"
#include "host/AcqThread.h"
#include "host/ChannelIdentity.h"
#include "host/DateTime.h"

namespace qvr::runner {

namespace {

std::mutex& StderrMutex() {
    // A local static is built on first use, and C++ makes that safe when several threads arrive
    // together.
    static std::mutex m;
    return m;
}
}  // namespace

void RunnerMessage(const std::string& utf8) {
    // Names, device paths and reasons in a message come from outside: escaped like log texts.
    const std::string line =
        DateTime::Now().Format() + " qvrhost: " + EscapeControlBytes(utf8) + "\n";
    std::lock_guard<std::mutex> lock(StderrMutex());
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

LogWriter::LogWriter(std::FILE* out, std::string logDir)
    : m_out(out), m_logDir(std::move(logDir)) {}

LogWriter::~LogWriter() {
    for (auto& [name, file] : m_files) {
        // Null stands for a file that could not be opened. m_out is not closed here.
        if (file)
            std::fclose(file);
    }
}

void LogWriter::NameChannel(const CQVRAcqThread& channel, const Text& name) {
    // Names are stored and looked up without the lock, so they must all be set before channels
    // report from their threads.
    m_names[&channel] = GbkToUtf8(name);
}

std::string LogWriter::SourceOf(const CQVRAcqThread& channel, int kind, int id) const {
    if (kind == kLogRtu)
        return "RTU " + std::to_string(id);
    const auto it = m_names.find(&channel);
    if (it != m_names.end())
        return it->second;
    return GbkToUtf8(ChannelIdentity(channel.m_strType, channel.m_nPort));
}

// Bytes from 0x80 up are kept, so UTF-8 names survive; a slash becomes "_", which keeps the file
// inside the log directory. "RTU 7" gives "RTU_7.log".
std::string LogWriter::FileNameOf(const std::string& source) {
    std::string name;
    for (char c : source) {
        const bool plain = c == '-' || c == '_' || c == '.' || (c >= '0' && c <= '9') ||
                           (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           static_cast<unsigned char>(c) >= 0x80;
        name += plain ? c : '_';
    }
    // An empty name becomes "_.log", and ".." becomes "_...log", so no file is hidden by a leading
    // dot.
    if (name.empty() || name[0] == '.')
        name.insert(0, "_");
    return name + ".log";
}

void LogWriter::Report(const CQVRAcqThread& channel, int kind, int id, int /*level*/,
                       const Text& text) {
    // The observer gets the text before conversion and runs outside the lock, on the reporting
    // thread.
    if (m_observer)
        m_observer(channel, kind, text);
    const std::string source = SourceOf(channel, kind == kLogRtu ? kLogRtu : kLogChannel, id);
    const std::string line = DateTime::Now().Format() + " " + EscapeControlBytes(source) + ": " +
                             EscapeControlBytes(GbkToUtf8(text)) + "\n";
    std::lock_guard<std::mutex> lock(m_mutex);
    std::fwrite(line.data(), 1, line.size(), m_out);
    std::fflush(m_out);
    if (!m_logDir.empty())
        Append(source, line);
}

// The caller holds m_mutex, which guards m_files. RunnerMessage takes the stderr mutex inside it;
// that order is sound as long as RunnerMessage never needs m_mutex.
void LogWriter::Append(const std::string& source, const std::string& line) {
    auto it = m_files.find(source);
    if (it == m_files.end()) {
        const std::string path = m_logDir + "/" + FileNameOf(source);
        std::FILE* f = std::fopen(path.c_str(), "a");
        if (!f)
            RunnerMessage("cannot append to " + path + ": " + std::strerror(errno));
        it = m_files.emplace(source, f).first;  // a failed file is not tried again
    }
    if (!it->second)
        return;
    std::fwrite(line.data(), 1, line.size(), it->second);
    std::fflush(it->second);
}

}  // namespace qvr::runner
