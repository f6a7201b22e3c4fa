#pragma once
// The one Date value an answer's head carries changes every second: tests compare answers with
// it masked, after checking that it is there once and well formed.

#include <regex>
#include <string>

namespace testsupport {

// Checks that `answer` holds exactly one Date line with a well-formed IMF-fixdate and returns
// the answer with its value replaced by "<date>"; returns "<bad date>..." otherwise.
inline std::string MaskDate(const std::string& answer) {
  static const std::regex kDate(
      "\r\nDate: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-3][0-9] "
      "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} [0-2][0-9]:[0-5][0-9]:[0-6][0-9] "
      "GMT\r\n");
  std::smatch m;
  std::size_t head = answer.find("\r\n\r\n");
  std::string h = answer.substr(0, head == std::string::npos ? answer.size() : head + 2);
  if (!std::regex_search(h, m, kDate)) return "<bad date>" + answer;
  std::string out = answer;
  out.replace(static_cast<std::size_t>(m.position(0)), static_cast<std::size_t>(m.length(0)),
              "\r\nDate: <date>\r\n");
  if (out.find("\r\nDate: ", static_cast<std::size_t>(m.position(0)) + 2) < head) {
    return "<two dates>" + answer;
  }
  return out;
}

}  // namespace testsupport
