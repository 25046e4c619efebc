// The Prometheus text exposition format (version 0.0.4), written from plain values: one
// family after another, each with its HELP and TYPE lines, then its samples.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qvr::runner::http {

// The content type a scrape gets.
constexpr char kMetricsContentType[] = "text/plain; version=0.0.4; charset=utf-8";

using MetricLabels = std::vector<std::pair<std::string, std::string>>;

// A label value as the format quotes it: backslash, double quote and newline escaped.
std::string EscapeLabelValue(const std::string& value);

// Seconds in buckets suited to replies that take from 10 ms to a minute.
class SecondsHistogram {
public:
    static constexpr std::array<double, 12> kBounds{0.01, 0.025, 0.05, 0.1,  0.25, 0.5,
                                                    1.0,  2.5,   5.0,  10.0, 30.0, 60.0};

    // A negative or not-a-number value counts as 0.
    void Observe(double seconds);
    // Observations at or below kBounds[i] (cumulative, as the format has them).
    std::uint64_t AtMost(std::size_t i) const;
    std::uint64_t Count() const { return m_count; }
    double Sum() const { return m_sum; }

private:
    std::array<std::uint64_t, kBounds.size()> m_buckets{};  // each bucket on its own
    std::uint64_t m_count = 0;
    double m_sum = 0.0;
};

class MetricsText {
public:
    // type: "counter", "gauge" or "histogram"; help: plain text of one line.
    void Family(const std::string& name, const char* type, const std::string& help);
    void Sample(const std::string& name, const MetricLabels& labels, double value);
    void Sample(const std::string& name, const MetricLabels& labels, std::uint64_t value);
    // name_bucket{le=...} for each bound and +Inf, name_sum, name_count.
    void Histogram(const std::string& name, const MetricLabels& labels,
                   const SecondsHistogram& histogram);

    const std::string& Text() const { return m_text; }

private:
    void Head(const std::string& name, const MetricLabels& labels);
    std::string m_text;
};

}  // namespace qvr::runner::http
