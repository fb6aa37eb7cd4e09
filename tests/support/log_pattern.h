// Compares a log line with the line a test expects, where a placeholder
// stands for a run of decimal digits: the source line, which moves with
// every edit of the source.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace vela::test {

// true when text equals pattern with each placeholder replaced by one or
// more digits.
inline bool MatchesWithNumbers(std::string_view text, std::string_view pattern,
                               std::string_view placeholder = "%d")
{
    size_t t = 0;
    size_t p = 0;
    while (p < pattern.size()) {
        if (pattern.compare(p, placeholder.size(), placeholder) == 0) {
            const size_t start = t;
            while (t < text.size() && isdigit(static_cast<unsigned char>(text[t]))) {
                ++t;
            }
            if (t == start) {
                return false;
            }
            p += placeholder.size();
        } else if (t < text.size() && text[t] == pattern[p]) {
            ++t;
            ++p;
        } else {
            return false;
        }
    }
    return t == text.size();
}

}  // namespace vela::test
