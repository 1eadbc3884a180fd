#pragma once
// The command-line parser of every node of the system.
//
// Options only (no positional arguments): short ("-n"), long ("--name") and
// multi-letter single-dash ("-pv") names; a value given as the next word,
// after "=" ("--name=m1") or glued to a one-letter short name ("-nm1");
// exactly N values, one or more, zero or more, or none (a switch); choices,
// integer values (with a least value), ports, hosts, defaults, required options, help texts and value names.
// An option given twice keeps its last values. "-h"/"--help" prints the help
// on standard output and raises ProcessExit(0); a malformed command line
// prints the usage and the error on standard error and raises
// ProcessExit(2).
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "kel/fabric/process_exit.hpp"
#include "kel/value.hpp"

namespace kel {

// The parsed command line: one entry per option, under its destination name
// (the first long name without its dashes, "-" becoming "_": "--log-level"
// -> "log_level"). Absent options hold their default (null when none).
class Arguments {
public:
    explicit Arguments(Value values) : values_(std::move(values)) {}
    const Value& get(const std::string& dest) const { return values_.get(dest); }
    bool given(const std::string& dest) const { return !get(dest).is_null(); }
    // A text value (throws TypeError when absent).
    const std::string& text(const std::string& dest) const { return get(dest).as_text(); }
    std::int64_t integer(const std::string& dest) const { return get(dest).as_int(); }
    bool flag(const std::string& dest) const { return get(dest).is_bool() && get(dest).as_bool(); }
    // The values of a many-valued option (empty when absent).
    std::vector<std::string> texts(const std::string& dest) const;
    const Value& all() const { return values_; }

private:
    Value values_;
};

class ArgumentParser {
public:
    class Option {
    public:
        Option& help(std::string text);
        Option& dest(std::string name);
        // The value's name in usage and help (default: the destination in capitals).
        Option& metavar(std::string name);
        // One name per value: sets the number of values to their count; with
        // one_or_more() after it, the names stand for the values in the usage.
        Option& metavars(std::vector<std::string> names);
        Option& nargs(int count);       // exactly `count` values (default 1)
        Option& one_or_more();
        Option& zero_or_more();
        Option& flag();                 // a switch: no value; true when given, false otherwise
        Option& choices(std::vector<std::string> allowed);
        Option& integer();              // values converted to integers
        Option& port();                 // ports: digits for a number in 1-65535 (port_of, port.hpp)
        Option& host();                 // hosts of addresses, as checked_host (host.hpp) lets them through
        Option& at_least(std::int64_t least);  // integers of `least` or more
        Option& default_value(Value v);
        Option& required(bool yes = true);

    private:
        friend class ArgumentParser;
        enum class Count { Exactly, OneOrMore, ZeroOrMore, None };
        std::vector<std::string> names_;
        std::string dest_, help_, metavar_;
        std::vector<std::string> metavars_;
        Count count_ = Count::Exactly;
        int n_ = 1;
        std::vector<std::string> choices_;
        bool integer_ = false;
        bool port_ = false;
        bool host_ = false;
        bool required_ = false;
        std::optional<std::int64_t> least_;
        Value default_;
    };

    // `prog` names the program in usage and error texts.
    explicit ArgumentParser(std::string prog, std::string description = {});

    // Adds an option with its names ("-i", "--inputs"); returns it for further settings.
    Option& add_argument(std::vector<std::string> names);

    // Parses the words after the program name.
    Arguments parse_args(const std::vector<std::string>& argv) const;

    std::string format_usage() const;
    std::string format_help() const;
    // Prints the usage and "<prog>: error: <message>" on standard error and
    // raises ProcessExit(2).
    [[noreturn]] void error(const std::string& message) const;

private:
    const Option* find(const std::string& word) const;
    bool looks_like_option(const std::string& word) const;
    std::string invocation(const Option& o) const;
    std::string value_names(const Option& o) const;
    Value convert(const Option& o, const std::string& word) const;

    std::string prog_, description_;
    std::deque<Option> options_;
};

}  // namespace kel
