#pragma once

#include <stdexcept>
#include <string>
#include "linkwell/platform/Export.h"

LINKWELL_PUBLIC_BEGIN

/// @file
/// The run-time errors the library raises. Each kind is its own class so that callers can catch
/// exactly what they expect; every message names the value at fault.

namespace linkwell {

/// Base of every error the library raises.
class ELinkwellError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Reading past the end of a list or popping an empty queue ("List index out of bounds (n)").
class EListError : public ELinkwellError {
public:
    using ELinkwellError::ELinkwellError;
};

/// An index given to Delete or an item access lies outside 0 .. Count-1.
class EArgumentOutOfRangeException : public ELinkwellError {
public:
    using ELinkwellError::ELinkwellError;
};

/// Text that should be a number or a GUID is not; the message quotes the text.
class EConvertError : public ELinkwellError {
public:
    using ELinkwellError::ELinkwellError;
};

/// A file could not be opened: "Cannot open file \"<full path>\". <system reason>".
class EFOpenError : public ELinkwellError {
public:
    using ELinkwellError::ELinkwellError;
};

/// A file could not be created: "Cannot create file \"<full path>\". <system reason>".
class EFCreateError : public ELinkwellError {
public:
    using ELinkwellError::ELinkwellError;
};

/// A stream could not deliver the bytes asked for.
class EReadError : public ELinkwellError {
public:
    using ELinkwellError::ELinkwellError;
};

/// A stream refused a write (for example a file opened read-only).
class EWriteError : public ELinkwellError {
public:
    using ELinkwellError::ELinkwellError;
};

/// A received line is longer than the transport's limit: "Max line length exceeded.".
class ELineTooLongError : public ELinkwellError {
public:
    using ELinkwellError::ELinkwellError;
};

/// The connection is closed, or closed while a read or write was under way.
class EConnectionClosedError : public ELinkwellError {
public:
    using ELinkwellError::ELinkwellError;
};

/// A socket-level failure (connect refused, name not found, send failed) or a TLS failure.
class ESocketError : public ELinkwellError {
public:
    using ELinkwellError::ELinkwellError;
};

/// A blocking operation was aborted from another thread (the owner is ending the connection).
class EAbortedError : public ELinkwellError {
public:
    using ELinkwellError::ELinkwellError;
};

/// A deadline the application set ran out: the connect, the TLS handshake, the login exchange, a
/// write the peer did not take, or a read that got no byte. The message names the step and the
/// limit. A socket error like the others, so code that handles socket errors handles it too.
class ETimeoutError : public ESocketError {
public:
    using ESocketError::ESocketError;
};

} // namespace linkwell

LINKWELL_PUBLIC_END
