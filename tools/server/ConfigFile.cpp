/*
 * Turns the top-level entries of a TOML file into option strings, checking each entry in turn and
 * stopping with EConfigError at the first one it cannot take. Name and value become two separate
 * arguments, so a value with spaces needs no quoting.
 */
#include "server/ConfigFile.h"

#include <cstdio>

#include <toml++/toml.h>

namespace linkwell::server {

std::vector<std::string> ConfigArguments(const std::string& Path, const std::set<std::string>& Known,
                                         const std::set<std::string>& Flags, const std::set<std::string>& Given) {
    toml::table Table;
    try {
        Table = toml::parse_file(Path);
    } catch (const toml::parse_error& Error) {
        throw EConfigError("Configuration file \"" + Path + "\" line " +
                           std::to_string(Error.source().begin.line) + ": " + std::string(Error.description()));
    }
    std::vector<std::string> Args;
    for (const auto& [Key, Node] : Table) {
        std::string Name(Key.str());
        const std::string Line = "Configuration file \"" + Path + "\" line " + std::to_string(Key.source().begin.line) + ": ";
        auto Where = [&Line] { return Line; };
        bool IsFlag = Flags.count(Name) != 0;
        if (!IsFlag && Known.count(Name) == 0) {
            throw EConfigError(Where() + "unknown key \"" + Name + "\"");
        }
        // This comes after the unknown-key check and before the type checks: a misspelt key is
        // refused in any case, while a wrong type goes unnoticed when the command line gives the
        // same option.
        if (Given.count(Name) != 0) {
            continue; // the command line wins
        }
        if (IsFlag) {
            if (!Node.is_boolean()) {
                throw EConfigError(Where() + "\"" + Name + "\" takes true or false");
            }
            if (Node.as_boolean()->get()) {
                Args.push_back("--" + Name);
            }
            continue;
        }
        std::string Value;
        if (Node.is_string()) {
            Value = Node.as_string()->get();
        } else if (Node.is_integer()) {
            Value = std::to_string(Node.as_integer()->get());
        } else if (Node.is_floating_point()) {
            char Buffer[64];
            // 17 significant digits are enough to read back the same double: 0.5 gives "0.5", 0.1
            // gives "0.10000000000000001".
            std::snprintf(Buffer, sizeof Buffer, "%.17g", Node.as_floating_point()->get());
            Value = Buffer;
        } else {
            throw EConfigError(Where() + "\"" + Name + "\" takes a string or a number");
        }
        Args.push_back("--" + Name);
        Args.push_back(Value);
    }
    return Args;
}

} // namespace linkwell::server
