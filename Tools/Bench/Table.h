// The bench's table: rows of "figure | value | goal", printed aligned, and the goals a
// row missed, so that the bench can fail naming them.
#pragma once

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace vantrel::bench {

inline std::string Fixed(double value, int decimals) {
  char text[64];
  snprintf(text, sizeof(text), "%.*f", decimals, value);
  return text;
}

class Table {
 public:
  void Section(const std::string &title) { rows_.push_back({"## " + title, "", ""}); }
  void Add(const std::string &figure, const std::string &value, const std::string &goal = "") {
    rows_.push_back({figure, value, goal});
  }
  // A row with a goal: "met: TEXT" or "MISSED: TEXT"; a miss is kept for Missed().
  void Goal(const std::string &figure, const std::string &value, bool met, const std::string &text) {
    Add(figure, value, (met ? "met: " : "MISSED: ") + text);
    if (!met) missed_.push_back(figure + ": " + value + ", goal " + text);
  }
  // A figure of the behaviour that every build must keep exactly.
  void Same(const std::string &figure, const std::string &value, const std::string &was) {
    Add(figure, value, value == was ? "unchanged" : "CHANGED: was " + was);
    if (value != was) missed_.push_back(figure + ": " + value + ", was " + was);
  }
  const std::vector<std::string> &Missed() const { return missed_; }
  std::string Render() const {
    size_t w0 = 6, w1 = 5;
    for (const auto &r : rows_)
      if (r.figure.rfind("## ", 0) != 0) {
        w0 = std::max(w0, r.figure.size());
        w1 = std::max(w1, r.value.size());
      }
    std::ostringstream out;
    for (const auto &r : rows_) {
      if (r.figure.rfind("## ", 0) == 0) {
        out << "\n" << r.figure.substr(3) << "\n";
        continue;
      }
      out << "  " << r.figure << std::string(w0 - r.figure.size() + 2, ' ') << std::string(w1 - r.value.size(), ' ')
          << r.value;
      if (!r.goal.empty()) out << "   " << r.goal;
      out << "\n";
    }
    return out.str();
  }

 private:
  struct Row {
    std::string figure, value, goal;
  };
  std::vector<Row> rows_;
  std::vector<std::string> missed_;
};

// The formatter section: the image's AsciiSPrint, and the host build's, against glibc's
// snprintf.
void Formatter(Table &table, const std::string &self, const std::string &image);
// The child the formatter section runs under the instruction counter.
int CountFormatterCases();

}  // namespace vantrel::bench
