/*
 * Parses command-line words into a record of option values, much like Python's argparse. Options
 * are declared by `add_argument` and set up through chained `Option` setters. `parse_args` walks
 * the words, matches each to an option (exact name, name=value, or a short name glued to its
 * value), collects its values and converts each one. It then rejects missing required options and
 * leftover words, and fills defaults for options not given. Usage and help text come from the same
 * option list. Help and errors print and end by throwing `ProcessExit` with status 0 or 2.
 */
#include "kel/fabric/argparse.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <iostream>
#include <optional>
#include <regex>
#include <set>

#include "kel/fabric/host.hpp"
#include "kel/fabric/port.hpp"

namespace kel {

namespace {

const std::regex& negative_number() {
    // Matches "-5", "-.5" and "-1.25", but not "-x" or "-5x".
    static const std::regex re("^-\\d+$|^-\\d*\\.\\d+$");
    return re;
}

std::string join(const std::vector<std::string>& words, const std::string& sep) {
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) out += (i ? sep : "") + words[i];
    return out;
}

std::string upper(std::string s) {
    // The cast to unsigned char keeps `toupper` defined for bytes above 127.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Help text starts at this column when the invocation leaves room, as in `format_help`.
constexpr std::size_t kHelpColumn = 24;

}  // namespace

// A list gives each element as text, with non-text elements shown through `repr`; a single text
// gives one element; any other value, such as null or a number, gives an empty vector.
std::vector<std::string> Arguments::texts(const std::string& dest) const {
    std::vector<std::string> out;
    const Value& v = get(dest);
    if (v.is_list()) {
        for (const Value& e : v.as_list()) out.push_back(e.is_text() ? e.as_text() : repr(e));
    } else if (v.is_text()) {
        out.push_back(v.as_text());
    }
    return out;
}

// ---- Option ----

ArgumentParser::Option& ArgumentParser::Option::help(std::string text) {
    help_ = std::move(text);
    return *this;
}
ArgumentParser::Option& ArgumentParser::Option::dest(std::string name) {
    dest_ = std::move(name);
    return *this;
}
ArgumentParser::Option& ArgumentParser::Option::metavar(std::string name) {
    metavar_ = std::move(name);
    return *this;
}
ArgumentParser::Option& ArgumentParser::Option::metavars(std::vector<std::string> names) {
    // The exact count becomes the number of names: {"X", "Y"} takes two values.
    n_ = static_cast<int>(names.size());
    count_ = Count::Exactly;
    metavars_ = std::move(names);
    return *this;
}
ArgumentParser::Option& ArgumentParser::Option::nargs(int count) {
    count_ = Count::Exactly;
    // Counts below 1 are raised to 1, so `nargs(0)` takes one value.
    n_ = std::max(count, 1);
    return *this;
}
ArgumentParser::Option& ArgumentParser::Option::one_or_more() {
    count_ = Count::OneOrMore;
    return *this;
}
ArgumentParser::Option& ArgumentParser::Option::zero_or_more() {
    count_ = Count::ZeroOrMore;
    return *this;
}
ArgumentParser::Option& ArgumentParser::Option::flag() {
    count_ = Count::None;
    // A flag not given parses as false.
    default_ = false;
    return *this;
}
ArgumentParser::Option& ArgumentParser::Option::choices(std::vector<std::string> allowed) {
    choices_ = std::move(allowed);
    return *this;
}
ArgumentParser::Option& ArgumentParser::Option::integer() {
    integer_ = true;
    return *this;
}

ArgumentParser::Option& ArgumentParser::Option::port() {
    // A port is parsed by `port_of` in `convert`, not as a plain integer.
    integer_ = port_ = true;
    return *this;
}
ArgumentParser::Option& ArgumentParser::Option::host() {
    host_ = true;
    return *this;
}
ArgumentParser::Option& ArgumentParser::Option::at_least(std::int64_t least) {
    // Giving a minimum makes the option an integer.
    integer_ = true;
    least_ = least;
    return *this;
}
ArgumentParser::Option& ArgumentParser::Option::default_value(Value v) {
    default_ = std::move(v);
    return *this;
}
ArgumentParser::Option& ArgumentParser::Option::required(bool yes) {
    required_ = yes;
    return *this;
}

// ---- ArgumentParser ----

ArgumentParser::ArgumentParser(std::string prog, std::string description)
    : prog_(std::move(prog)), description_(std::move(description)) {
    // Added first, so it leads the usage line and the help listing.
    add_argument({"-h", "--help"}).flag().help("show this help message and exit");
}

ArgumentParser::Option& ArgumentParser::add_argument(std::vector<std::string> names) {
    Option& o = options_.emplace_back();
    o.names_ = std::move(names);
    // The dest comes from the first "--" name, else the first name; leading dashes are stripped
    // and inner ones become underscores: {"-o", "--out-dir"} gives "out_dir", {"-v"} gives "v".
    std::string chosen = o.names_.empty() ? "" : o.names_.front();
    for (const std::string& n : o.names_)
        if (n.rfind("--", 0) == 0) {
            chosen = n;
            break;
        }
    chosen.erase(0, chosen.find_first_not_of('-'));
    std::replace(chosen.begin(), chosen.end(), '-', '_');
    o.dest_ = chosen;
    return o;
}

const ArgumentParser::Option* ArgumentParser::find(const std::string& word) const {
    for (const Option& o : options_)
        if (std::find(o.names_.begin(), o.names_.end(), word) != o.names_.end()) return &o;
    return nullptr;
}

bool ArgumentParser::looks_like_option(const std::string& word) const {
    // A lone "-" is a value.
    if (word.size() < 2 || word[0] != '-') return false;
    if (std::regex_match(word, negative_number())) {
        // a negative number is a value unless some option is named like one
        for (const Option& o : options_)
            for (const std::string& n : o.names_)
                if (std::regex_match(n, negative_number())) return true;
        return false;
    }
    return true;
}

std::string ArgumentParser::value_names(const Option& o) const {
    // The value name is the metavar, else "{a,b}" from the choices, else the dest in capitals. For
    // dest "size": Exactly with n 2 gives "SIZE SIZE", OneOrMore gives "SIZE [SIZE ...]", and a
    // flag gives "".
    std::string name = o.metavar_;
    if (name.empty() && !o.choices_.empty()) name = "{" + join(o.choices_, ",") + "}";
    if (name.empty()) name = upper(o.dest_);
    switch (o.count_) {
    case Option::Count::None: return "";
    case Option::Count::OneOrMore:
        if (!o.metavars_.empty()) return join(o.metavars_, " ");
        return name + " [" + name + " ...]";
    case Option::Count::ZeroOrMore: return "[" + name + " ...]";
    case Option::Count::Exactly:
        if (!o.metavars_.empty()) return join(o.metavars_, " ");
        std::vector<std::string> each(static_cast<std::size_t>(o.n_), name);
        return join(each, " ");
    }
    return name;
}

std::string ArgumentParser::invocation(const Option& o) const {
    std::string values = value_names(o);
    std::vector<std::string> parts;
    for (const std::string& n : o.names_) parts.push_back(values.empty() ? n : n + " " + values);
    return join(parts, ", ");
}

std::string ArgumentParser::format_usage() const {
    std::string usage = "usage: " + prog_;
    for (const Option& o : options_) {
        std::string values = value_names(o);
        // The usage line shows only the first name of each option; options not required are
        // bracketed.
        std::string part = o.names_.front() + (values.empty() ? "" : " " + values);
        usage += " " + (o.required_ ? part : "[" + part + "]");
    }
    return usage + "\n";
}

std::string ArgumentParser::format_help() const {
    std::string help = format_usage() + "\n";
    if (!description_.empty()) help += description_ + "\n\n";
    help += "options:\n";
    for (const Option& o : options_) {
        std::string line = "  " + invocation(o);
        if (!o.help_.empty()) {
            // Help goes on the same line when the invocation plus two spaces fits in 24 columns: "
            // -h, --help" is 12 characters and gets 12 spaces. A longer one puts the help on the
            // next line, indented 24.
            if (line.size() + 2 <= kHelpColumn) line += std::string(kHelpColumn - line.size(), ' ');
            else line += "\n" + std::string(kHelpColumn, ' ');
            line += o.help_;
        }
        help += line + "\n";
    }
    return help;
}

void ArgumentParser::error(const std::string& message) const {
    std::cerr << format_usage() << prog_ << ": error: " << message << std::endl;
    // Prints the usage and message to stderr, then throws with exit status 2, so no caller
    // continues after it.
    throw ProcessExit(2, prog_ + ": " + message);
}

Value ArgumentParser::convert(const Option& o, const std::string& word) const {
    std::string label = "argument " + join(o.names_, "/") + ": ";
    // Choices are checked against the raw word before any conversion.
    if (!o.choices_.empty() && std::find(o.choices_.begin(), o.choices_.end(), word) == o.choices_.end()) {
        std::vector<std::string> quoted;
        for (const std::string& c : o.choices_) quoted.push_back("'" + c + "'");
        error(label + "invalid choice: '" + word + "' (choose from " + join(quoted, ", ") + ")");
    }
    if (o.host_) {
        try {
            // The host is only validated; the value stays the word as text.
            checked_host(word, "this option");
        } catch (const HostError& e) {
            error(label + e.what());
        }
    }
    if (!o.integer_) return Value(word);
    if (o.port_) {
        try {
            return Value(port_of(word, "this option"));
        } catch (const PortError& e) {
            error(label + e.what());
        }
    }
    std::int64_t n = 0;
    // Spaces and tabs around the word and one leading '+' are ignored, and `from_chars` must
    // consume the rest: " +42 " gives 42, while "4x" and "" are errors.
    std::size_t first = word.find_first_not_of(" \t"), last = word.find_last_not_of(" \t");
    std::string digits = first == std::string::npos ? "" : word.substr(first, last - first + 1);
    if (!digits.empty() && digits[0] == '+') digits.erase(0, 1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
        error(label + "invalid int value: '" + word + "'");
    if (o.least_ && n < *o.least_)
        error(label + "invalid value: " + std::to_string(n) + " (at least " + std::to_string(*o.least_) + ")");
    return Value(n);
}

Arguments ArgumentParser::parse_args(const std::vector<std::string>& argv) const {
    Map values;
    std::set<const Option*> seen;
    std::vector<std::string> extras;
    for (std::size_t i = 0; i < argv.size();) {
        const std::string& word = argv[i];
        // Everything after "--" goes to the extras, which later raise the unrecognized-arguments
        // error.
        if (word == "--") {
            extras.insert(extras.end(), argv.begin() + static_cast<std::ptrdiff_t>(i) + 1, argv.end());
            break;
        }
        if (!looks_like_option(word)) {
            extras.push_back(word);
            ++i;
            continue;
        }
        std::optional<std::string> attached;
        const Option* o = find(word);
        if (!o) {
            // "--name=value" matches when the part before '=' is an option name.
            if (auto eq = word.find('='); eq != std::string::npos && (o = find(word.substr(0, eq))))
                attached = word.substr(eq + 1);
        }
        // A short option glued to its value, e.g. "-p8080" as "-p" with "8080", only for options
        // that take values.
        if (!o && word[1] != '-' && word.size() > 2) {
            const Option* glued = find(word.substr(0, 2));
            if (glued && glued->count_ != Option::Count::None) {
                o = glued;
                attached = word.substr(2);
            }
        }
        ++i;
        if (!o) {
            extras.push_back(word);
            continue;
        }
        // Help is shown as soon as it is met, before later words are checked.
        if (o->dest_ == "help") {
            std::cout << format_help() << std::flush;
            throw ProcessExit(0, "help shown");
        }
        const std::string label = "argument " + join(o->names_, "/") + ": ";
        if (o->count_ == Option::Count::None) {
            if (attached) error(label + "ignored explicit argument '" + *attached + "'");
            values.set(o->dest_, true);
            seen.insert(o);
            continue;
        }
        std::vector<std::string> words;
        if (attached) words.push_back(*attached);
        // Exactly takes `n_` words; the other counts take words until an option-like word, "--" or
        // the end.
        std::size_t wanted = o->count_ == Option::Count::Exactly ? static_cast<std::size_t>(o->n_) : SIZE_MAX;
        while (words.size() < wanted && i < argv.size() && !looks_like_option(argv[i]) && argv[i] != "--")
            words.push_back(argv[i++]);
        if (o->count_ == Option::Count::Exactly && words.size() < wanted)
            error(label + (o->n_ == 1 ? "expected one argument" : "expected " + std::to_string(o->n_) + " arguments"));
        if (o->count_ == Option::Count::OneOrMore && words.empty()) error(label + "expected at least one argument");
        List converted;
        for (const std::string& w : words) converted.push_back(convert(*o, w));
        // An exact count of one is stored as a scalar, anything else as a list. A repeated option
        // overwrites its earlier value.
        if (o->count_ == Option::Count::Exactly && o->n_ == 1) values.set(o->dest_, converted.front());
        else values.set(o->dest_, Value(std::move(converted)));
        seen.insert(o);
    }
    std::vector<std::string> missing;
    for (const Option& o : options_)
        if (o.required_ && !seen.count(&o)) missing.push_back(join(o.names_, "/"));
    // Missing required options are reported before leftover words.
    if (!missing.empty()) error("the following arguments are required: " + join(missing, ", "));
    if (!extras.empty()) error("unrecognized arguments: " + join(extras, " "));
    Map result;
    // Every option except help gets its parsed value or its default.
    for (const Option& o : options_) {
        if (o.dest_ == "help") continue;
        const Value* v = values.find(o.dest_);
        result.set(o.dest_, v ? *v : o.default_);
    }
    return Arguments(Value(std::move(result)));
}

}  // namespace kel
