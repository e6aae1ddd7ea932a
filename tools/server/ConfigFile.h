#pragma once

// The configuration file of linkwell-server: TOML whose top-level keys are the long command-line
// options without their dashes ("port = 2013", "tls-cert = \"/etc/...\"", "quiet = true"). Its
// settings become command-line arguments placed before the real ones, leaving out every option
// the command line gives itself, so the command line wins.

#include <set>
#include <string>
#include <vector>

#include "linkwell/platform/Errors.h"

namespace linkwell::server {

// The file is unreadable, not TOML, or holds a key or value the server does not take; the
// message names the file and the line.
class EConfigError : public ELinkwellError {
public:
    using ELinkwellError::ELinkwellError;
};

// The arguments ("--port", "2013", "--quiet", ...) for the keys of the TOML file at Path.
// Known: the long option names that take a value; Flags: those that take none (true sets one,
// false leaves it out); Given: the names the command line gives, which are skipped. A key that
// is in neither set, a table or an array, or a flag whose value is not a boolean, is refused.
std::vector<std::string> ConfigArguments(const std::string& Path, const std::set<std::string>& Known,
                                         const std::set<std::string>& Flags, const std::set<std::string>& Given);

} // namespace linkwell::server
