#ifndef KERI_OBJECT_H
#define KERI_OBJECT_H

// Common ground of the Keri SDK stand-in: the managed world's nullable text,
// date and time with its kind, the root object type and the exceptions.

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace Keri {

// A managed string: it may be null, which is not the same as empty.
using String = std::optional<std::string>;

// A managed byte array: it may be null, which is not the same as empty.
using Bytes = std::optional<std::vector<std::uint8_t>>;

enum class DateTimeKind : std::int32_t { Unspecified = 0, Utc = 1, Local = 2 };

// Civil date and time without a zone, held as milliseconds since
// 1970-01-01 00:00:00 of that civil calendar, with the kind that says how to
// read it.
struct DateTime {
    std::int64_t Milliseconds = 0;
    DateTimeKind Kind = DateTimeKind::Unspecified;

    bool operator==(const DateTime&) const = default;
};

// Root of every object that travels between the SDK and the host.
class Object {
public:
    virtual ~Object() = default;

    // Full type name as the managed runtime writes it: namespace, a point,
    // the type name ("DHS.Readers").
    virtual std::string typeName() const = 0;
};

// An object of a type the stand-in has no model for; it keeps the name the
// host gave it.
class GenericObject : public Object {
public:
    explicit GenericObject(std::string type_name) : d_type_name(std::move(type_name)) {}
    std::string typeName() const override { return d_type_name; }

private:
    std::string d_type_name;
};

// Base of the SDK's exceptions.
class Exception : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ArgumentOutOfRangeException : public Exception {
public:
    using Exception::Exception;
};

// ErrorCode: the socket error number behind it (ECONNREFUSED for a refused
// connection), 0 when there is none.
class SocketException : public Exception {
public:
    explicit SocketException(const std::string& what, int errorCode = 0)
        : Exception(what), ErrorCode(errorCode) {}
    int ErrorCode;
};

class TimeoutException : public Exception {
public:
    using Exception::Exception;
};

class InvalidOperationException : public Exception {
public:
    using Exception::Exception;
};

class ProtocolException : public Exception {
public:
    using Exception::Exception;
};

}  // namespace Keri

#endif
