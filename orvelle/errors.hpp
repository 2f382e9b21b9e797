// Error kinds shared by every layer. The HTTP frame reports kind() as `error_name`
// and the message as `error_message`, so both are part of the API.
#pragma once

#include <source_location>
#include <stdexcept>
#include <string>

namespace orvelle {

class Error : public std::runtime_error {
  public:
    explicit Error(const std::string& message,
                   std::source_location where = std::source_location::current());
    virtual const char* kind() const noexcept { return "Error"; }
    const std::source_location& where() const noexcept { return where_; }

  private:
    std::source_location where_;
};

// Declares an error kind whose name is the class name.
#define ORVELLE_ERROR_KIND(Name, Base)                               \
    class Name : public Base {                                       \
      public:                                                        \
        using Base::Base;                                            \
        const char* kind() const noexcept override { return #Name; } \
    }

ORVELLE_ERROR_KIND(ValueError, Error);
ORVELLE_ERROR_KIND(TypeError, Error);
ORVELLE_ERROR_KIND(KeyError, Error);
ORVELLE_ERROR_KIND(OSError, Error);
ORVELLE_ERROR_KIND(RuntimeError, Error);

// An HTTP failure with its status and description ("missing data: {key}").
class HttpError : public Error {
  public:
    HttpError(int status, const std::string& description,
              std::source_location where = std::source_location::current());
    const char* kind() const noexcept override { return "HttpError"; }
    int status() const noexcept { return status_; }
    const std::string& description() const noexcept { return description_; }

  private:
    int status_;
    std::string description_;
};

// The standard reason phrase of an HTTP status ("Not Found").
const char* reason_phrase(int status) noexcept;

// Name of the error kind of any exception: our own kind(), else a readable type name.
std::string error_kind_name(const std::exception& e);

// A trace for logs and 500 bodies: the kind, the message and where it was raised.
std::string error_trace(const std::exception& e);

}  // namespace orvelle

namespace orvelle {

// Errors that name the account whose connection failed expose its text form
// ("Account({name})") through this interface so the HTTP frame can report it.
class AccountCarrier {
  public:
    virtual ~AccountCarrier() = default;
    virtual std::string account_text() const = 0;
};

}  // namespace orvelle
