// Errors are values: every fallible operation returns Status or Result<T>.
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace zerv {

struct Error {
  std::string message;
  // Set when the failure means "no such row"; handlers map it to 404/400.
  bool notFound = false;

  static Error NotFound(std::string msg = "not found") { return Error{std::move(msg), true}; }
};

class Status {
 public:
  Status() = default;
  Status(Error e) : err_(std::move(e)), failed_(true) {}  // NOLINT: implicit by design

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return err_; }
  const std::string& message() const { return err_.message; }

 private:
  Error err_;
  bool failed_ = false;
};

template <class T>
class Result {
 public:
  Result(T v) : v_(std::move(v)) {}       // NOLINT: implicit by design
  Result(Error e) : v_(std::move(e)) {}   // NOLINT
  Result(Status s) : v_(s.error()) { assert(!s.ok()); }  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }

  const Error& error() const { return std::get<1>(v_); }
  const std::string& message() const { return std::get<1>(v_).message; }
  bool notFound() const { return !ok() && error().notFound; }
  Status status() const { return ok() ? Status() : Status(error()); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace zerv
