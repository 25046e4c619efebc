/*
 * Builds a metrics reply as one growing string. A caller opens a metric with Family and then adds
 * its rows through Sample or Histogram; nothing here checks that order, so it rests with the
 * caller. Rows get their name and labels from Head, and Histogram is itself a series of Sample
 * calls. SecondsHistogram counts an observation in a single bucket and adds the buckets up when
 * they are read.
 */
#include "http/MetricsText.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace qvr::runner::http {

namespace {

// Doubles as the format reads them: integers without a fraction, others in as few digits as
// read back the same.
std::string FormatValue(double value) {
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value > 0 ? "+Inf" : "-Inf";
    }
    char buf[32];
    // The bound keeps this form to 15 digits and a sign, so 12.0 gives "12"; larger whole numbers
    // go to the loop, where %g may write an exponent.
    if (value == std::floor(value) && std::fabs(value) < 1e15) {
        std::snprintf(buf, sizeof buf, "%.0f", value);
        return buf;
    }
    // The shortest of 15 to 17 digits that reads back as the same value.
    for (int digits = 15; digits <= 17; ++digits) {
        // 0.1 reads back at 15 digits and stays "0.1"; 17 digits are enough for any IEEE double,
        // so the last try needs no fallback.
        std::snprintf(buf, sizeof buf, "%.*g", digits, value);
        if (std::strtod(buf, nullptr) == value) {
            break;
        }
    }
    return buf;
}

// HELP text: backslash and newline escaped.
std::string EscapeHelp(const std::string& help) {
    std::string out;
    for (const char c : help) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

std::string EscapeLabelValue(const std::string& value) {
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

void SecondsHistogram::Observe(double seconds) {
    // Written as a negated test because comparisons with NaN are false: a NaN let through would
    // stay in m_sum for good.
    if (!(seconds > 0.0)) {
        seconds = 0.0;
    }
    for (std::size_t i = 0; i < kBounds.size(); ++i) {
        // The first bound that fits takes the value: 0.3 goes to the 0.5 bucket alone. A value
        // above 60 fits none and shows in m_count only.
        if (seconds <= kBounds[i]) {
            ++m_buckets[i];
            break;
        }
    }
    ++m_count;
    m_sum += seconds;
}

std::uint64_t SecondsHistogram::AtMost(std::size_t i) const {
    std::uint64_t n = 0;
    for (std::size_t k = 0; k <= i && k < m_buckets.size(); ++k) {
        n += m_buckets[k];
    }
    return n;
}

void MetricsText::Family(const std::string& name, const char* type, const std::string& help) {
    m_text += "# HELP " + name + " " + EscapeHelp(help) + "\n";
    m_text += "# TYPE " + name + " " + type + "\n";
}

void MetricsText::Head(const std::string& name, const MetricLabels& labels) {
    m_text += name;
    if (labels.empty()) {
        return;
    }
    m_text += '{';
    for (std::size_t i = 0; i < labels.size(); ++i) {
        if (i > 0) {
            m_text += ',';
        }
        m_text += labels[i].first + "=\"" + EscapeLabelValue(labels[i].second) + "\"";
    }
    m_text += '}';
}

void MetricsText::Sample(const std::string& name, const MetricLabels& labels, double value) {
    Head(name, labels);
    m_text += ' ' + FormatValue(value) + '\n';
}

void MetricsText::Sample(const std::string& name, const MetricLabels& labels, std::uint64_t value) {
    // Whole counts are printed from the integer, since a double would lose digits above 2^53.
    Head(name, labels);
    m_text += ' ' + std::to_string(value) + '\n';
}

void MetricsText::Histogram(const std::string& name, const MetricLabels& labels,
                            const SecondsHistogram& histogram) {
    for (std::size_t i = 0; i < SecondsHistogram::kBounds.size(); ++i) {
        MetricLabels withBound = labels;
        withBound.emplace_back("le", FormatValue(SecondsHistogram::kBounds[i]));
        Sample(name + "_bucket", withBound, histogram.AtMost(i));
    }
    MetricLabels inf = labels;
    // The +Inf row takes Count(), not a sum of buckets, so that it includes observations above the
    // last bound.
    inf.emplace_back("le", "+Inf");
    Sample(name + "_bucket", inf, histogram.Count());
    Sample(name + "_sum", labels, histogram.Sum());
    Sample(name + "_count", labels, histogram.Count());
}

}  // namespace qvr::runner::http
