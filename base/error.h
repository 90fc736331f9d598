// The error value that every operation which can fail returns beside its
// result: empty on success, otherwise a readable description, which log
// lines quote as it stands. Failures are values, never exceptions: a
// module catches what its libraries throw and turns it into an Error.
//
//   base::Error err = config::Save(path, record);
//   if (err) logging::Log(err.text());
//
//   auto [hash, err] = auth::HashPassword(password);
#pragma once

#include <string>
#include <utility>

namespace base {

class [[nodiscard]] Error {
 public:
  Error() = default;  // success
  explicit Error(std::string description) : text_(std::move(description)) {
    if (text_.empty()) text_ = "unknown error";  // a failure is never empty
  }

  bool ok() const { return text_.empty(); }
  explicit operator bool() const { return !ok(); }  // true when it failed
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// A result together with its error; `value` is meaningful only when
// `error` is ok.
template <typename T>
struct [[nodiscard]] Result {
  T value{};
  Error error;
};

}  // namespace base
