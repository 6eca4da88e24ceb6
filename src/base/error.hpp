// Errors as values. A package declares its fixed errors once:
//
//   inline constexpr Error ErrNotFound{"identity not found"};
//
// and callers compare by identity with Is(status, ErrNotFound). Wrapping adds context to the
// text but keeps the root identity and any SQLSTATE-style code.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velmo {

// A fixed error value. Identity is its address, so declare it `inline constexpr` in a header.
struct Error {
  std::string_view text;
};

class [[nodiscard]] Status {
 public:
  // The success value.
  Status() = default;
  // A failure whose identity is `err` (must outlive the Status: use inline constexpr globals).
  Status(const Error& err) : root_(&err) {}  // NOLINT(google-explicit-constructor)

  // A failure with no fixed identity, only a text (and optionally a code such as a SQLSTATE).
  static Status Message(std::string text, std::string code = {}) {
    Status s;
    s.message_ = std::move(text);
    s.code_ = std::move(code);
    s.failed_ = true;
    return s;
  }
  // A failure with the identity of `err` but its own text.
  static Status WithText(const Error& err, std::string text) {
    Status s(err);
    s.message_ = std::move(text);
    return s;
  }

  bool ok() const { return root_ == nullptr && !failed_; }
  explicit operator bool() const { return ok(); }

  // The fixed error this failure descends from, or nullptr.
  const Error* root() const { return root_; }
  // The full error text (wrapping context included).
  std::string_view message() const {
    if (!message_.empty() || root_ == nullptr) return message_;
    return root_->text;
  }
  std::string text() const { return std::string(message()); }
  // A machine-readable code carried from the source (a SQLSTATE for database errors).
  const std::string& code() const { return code_; }

  // Returns "<context>: <message>" with the same identity and code.
  Status Wrap(std::string_view context) const {
    Status s = *this;
    std::string m(context);
    m += ": ";
    m += message();
    s.message_ = std::move(m);
    return s;
  }

 private:
  const Error* root_ = nullptr;
  std::string message_;
  std::string code_;
  bool failed_ = false;
};

inline bool Is(const Status& s, const Error& err) { return s.root() == &err; }

inline Status OkStatus() { return Status(); }

// What a Result built from an OK Status holds instead: a value-less Result must never look like
// success to one caller (status().ok()) and like failure to another (ok() false).
inline constexpr Error ErrResultFromOk{"internal error: result built from an OK status"};

// A value or a failure.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  // `status` must be a failure; an OK one is a programming error (asserted in debug builds) and
  // becomes ErrResultFromOk, so the Result still reads as failed everywhere.
  Result(Status status) : status_(std::move(status)) {  // NOLINT(google-explicit-constructor)
    assert(!status_.ok() && "Result built from an OK status");
    if (status_.ok()) status_ = ErrResultFromOk;
  }
  Result(const Error& err) : status_(err) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }

  // The failure; an ok Status when a value is held.
  const Status& status() const { return status_; }

  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T&& operator*() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

 private:
  std::optional<T> value_;
  Status status_;
};

template <typename T>
bool Is(const Result<T>& r, const Error& err) {
  return Is(r.status(), err);
}

namespace detail {
// Copies, never references: the macros below apply these to temporaries.
inline Status StatusOf(Status s) { return s; }
template <typename T>
Status StatusOf(const Result<T>& r) {
  return r.status();
}
}  // namespace detail

}  // namespace velmo

#define VELMO_CONCAT_INNER_(a, b) a##b
#define VELMO_CONCAT_(a, b) VELMO_CONCAT_INNER_(a, b)

// Returns the failure of a Status or Result expression from the enclosing function (which returns
// Status or any Result); a Result's value is discarded.
//   VELMO_RETURN_IF_ERROR(store_.Create(ctx, row));
#define VELMO_RETURN_IF_ERROR(...)                                              \
  do {                                                                          \
    if (::velmo::Status velmo_status_ = ::velmo::detail::StatusOf(__VA_ARGS__); \
        !velmo_status_.ok())                                                    \
      return velmo_status_;                                                     \
  } while (false)

// Evaluates a Result expression; on failure returns its Status from the enclosing function,
// otherwise moves the value into `lhs` (a declaration or an existing variable).
//   VELMO_ASSIGN_OR_RETURN(db::Rows rows, conn_.Query(ctx, kList, {id}));
#define VELMO_ASSIGN_OR_RETURN(lhs, ...) \
  VELMO_ASSIGN_OR_RETURN_IMPL_(VELMO_CONCAT_(velmo_result_, __LINE__), lhs, __VA_ARGS__)
#define VELMO_ASSIGN_OR_RETURN_IMPL_(result, lhs, ...) \
  auto result = (__VA_ARGS__);                         \
  if (!result.ok()) return result.status();            \
  lhs = std::move(result).value()
