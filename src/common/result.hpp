// How operations report failure: a value, or an error code for the program together with one text for
// a person, composed once where the failing step is known.
#pragma once

#include <boost/assert/source_location.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>
#include <boost/system/system_error.hpp>
#include <boost/throw_exception.hpp>

#include <string>
#include <utility>

namespace tulvex {

/// Why an operation failed: `code` for tests and callers that branch on it, `text` as shown to users.
struct Failure {
  boost::system::error_code code;
  std::string text;
};

/// Taking the value of a failed result throws a `system_error` carrying the failure.
[[noreturn]] inline void throw_exception_from_error(const Failure& f, const boost::source_location& loc) {
  boost::throw_exception(boost::system::system_error(f.code, f.text), loc);
}

template <class T>
using Result = boost::system::result<T, Failure>;

inline Failure fail(boost::system::error_code code, std::string text) { return Failure{code, std::move(text)}; }

/// A failure that only a person reads: no code a caller would branch on.
inline Failure fail(std::string text) { return Failure{{}, std::move(text)}; }

}  // namespace tulvex
