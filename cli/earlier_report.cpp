#include "cli/earlier_report.h"

#include <cstring>
#include <istream>
#include <vector>

#include "cli/input_files.h"

namespace tolvane {
namespace {

// Far longer than any line a run writes: a file that is no report (/dev/zero, say) is refused at
// its first line instead of being read into memory whole.
constexpr std::streamsize kLongestLine = 1 << 20;

}  // namespace

EarlierReport::EarlierReport(const std::string& path) {
  OpenedFile opened = OpenRegularFile(path);
  if (opened.fd < 0) {
    error_ = "cannot open the earlier report " + path + ": " + opened.error;
    return;
  }
  PatientReader reader(opened.fd, true, std::nullopt);
  std::istream file(&reader);
  std::vector<char> line(kLongestLine + 1);
  for (unsigned long number = 1;; ++number) {
    const std::string where = path + ":" + std::to_string(number);
    file.getline(line.data(), std::ssize(line));
    if (reader.error() != 0) {
      error_ = "cannot read the earlier report " + path + ": " + std::strerror(reader.error());
      last_.clear();
      return;
    }
    if (file.fail() && file.eof() && file.gcount() == 0) return;  // the end
    if (file.fail() && !file.eof()) {
      error_ = file.gcount() == kLongestLine ? where + ": line too long"
                                             : "cannot read the earlier report " + path;
      last_.clear();
      return;
    }
    // gcount() counts the line end too, when there was one.
    const std::string_view text(line.data(),
                                static_cast<std::size_t>(file.gcount()) - (file.eof() ? 0 : 1));
    auto record = ParseAttemptRecord(text);
    if (!record) {
      error_ = where + ": not a report line";
      last_.clear();
      return;
    }
    if (record->outcome != "not started") last_[record->address] = std::move(*record);
    if (file.eof()) return;  // a last line without its line end
  }
}

std::optional<AttemptRecord> EarlierReport::SentBefore(const std::string& address,
                                                       std::uint16_t port,
                                                       const std::string& sha256) const {
  const auto found = last_.find(address);
  if (found == last_.end()) return std::nullopt;
  const AttemptRecord& last = found->second;
  const bool sent = last.outcome == "sent" || last.outcome == "skipped";
  if (!sent || last.port != port || last.sha256 != sha256) return std::nullopt;
  return last;
}

}  // namespace tolvane
