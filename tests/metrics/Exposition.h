// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

// /metrics as a scraper reads it: every sample by its series, written as
// name{labels} exactly as served, and each family's HELP and TYPE. Lines
// that break the text format are collected in `errors`.
namespace tolvane::test {

// Filled by ParseExposition, which records a broken line in `errors` and reads on, so a filled
// object is no proof of well-formed text: check `errors` as well as the samples.
struct Exposition {
    std::map<std::string, double> samples;
    std::map<std::string, std::string> help, type;
    std::vector<std::string> errors;

    bool Has(const std::string& series) const { return samples.count(series) != 0; }
    // How many series have a link label.
    std::size_t LinkSeriesCount() const {
        std::size_t n = 0;
        // The comparison adds 0 or 1. The brace in the search text means link must be the first
        // label to count.
        for (const auto& [series, value] : samples) n += series.find("{link=\"") != std::string::npos;
        return n;
    }
    // Every series whose link label is this link.
    std::map<std::string, double> OfLink(const std::string& link) const {
        std::map<std::string, double> of;
        // The closing quote keeps link "a" from also matching "ab".
        const std::string label = "{link=\"" + link + "\"";
        for (const auto& [series, value] : samples) {
            const std::size_t brace = series.find('{');
            if (brace == std::string::npos) continue;
            // A full match may end the string; indexing at size() then reads a NUL, which is
            // neither character, so the series is left out.
            if (series.compare(brace, label.size(), label) == 0 &&
                (series[brace + label.size()] == '}' || series[brace + label.size()] == ',')) {
                of.emplace(series, value);
            }
        }
        return of;
    }
};

inline Exposition ParseExposition(const std::string& text) {
    Exposition e;
    std::istringstream in(text);
    std::string line, family;  // the family the samples now belong to
    while (std::getline(in, line)) {
        if (line.rfind("# HELP ", 0) == 0) {
            // 7 is the length of "# HELP ". Without a second space the count stays huge, and
            // substr stops at the line's end.
            const std::size_t space = line.find(' ', 7);
            family = line.substr(7, space - 7);
            if (e.help.count(family)) e.errors.push_back("a second HELP: " + line);
            e.help[family] = space == std::string::npos ? "" : line.substr(space + 1);
        } else if (line.rfind("# TYPE ", 0) == 0) {
            const std::size_t space = line.find(' ', 7);
            const std::string name = line.substr(7, space - 7);
            if (name != family) e.errors.push_back("TYPE not after its HELP: " + line);
            e.type[name] = line.substr(space + 1);
        } else if (!line.empty() && line[0] != '#') {
            // Split at the last space, as label values may hold spaces: `up{link="a b"} 1` gives
            // series `up{link="a b"}` and value `1`.
            const std::size_t space = line.rfind(' ');
            const std::string series = line.substr(0, space), value = line.substr(space + 1);
            const std::string name = series.substr(0, series.find('{'));
            // count comes first because operator[] alone would add an empty type for the family.
            const std::string type = e.type.count(family) ? e.type[family] : "";
            // A histogram h also owns h_bucket, h_sum and h_count, but only once its TYPE line has
            // been read.
            const bool belongs = name == family ||
                                 (type == "histogram" &&
                                  (name == family + "_bucket" || name == family + "_sum" || name == family + "_count"));
            if (!belongs) e.errors.push_back("a sample outside its family: " + line);
            char* end = nullptr;
            const double v = std::strtod(value.c_str(), &end);
            // strtod must consume the whole value: "12x" stops at x. Empty text also ends at a
            // NUL, hence its own test.
            if (value.empty() || *end != '\0') e.errors.push_back("not a number: " + line);
            // emplace keeps the first value when a series repeats.
            if (!e.samples.emplace(series, v).second) e.errors.push_back("a series twice: " + line);
        }
    }
    return e;
}

}  // namespace tolvane::test
