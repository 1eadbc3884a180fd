/*
 * Parses the address options of nodes: ip:port inputs, outputs of ip:port with an optional filter
 * list, and a processing function named folder:function. It also scans a task buffer for a stop.
 * Malformed items throw invalid_argument naming the item, for callers to turn into command-line
 * errors. parse_output reads one output per text, while parse_output2 splits each text at commas
 * first. parse_output1 matches a dotted-quad pattern and yields nullopt for a text that does not
 * match.
 */
#include "kel/fabric/output_options.hpp"

#include <any>
#include <charconv>
#include <regex>
#include <stdexcept>

#include "kel/errors.hpp"
#include "kel/fabric/host.hpp"
#include "kel/fabric/port.hpp"
#include "kel/hookloader.hpp"

namespace kel {

namespace {

const char* const kBlanks = " \t\n\r\f\v";

// Empty pieces are kept: "a::b" gives a, empty, b, and an empty text gives one empty piece, so
// part counts stay exact.
std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    std::size_t from = 0;
    while (true) {
        auto at = text.find(sep, from);
        parts.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos) return parts;
        from = at + 1;
    }
}

std::string strip(const std::string& s, const char* chars) {
    auto first = s.find_first_not_of(chars);
    if (first == std::string::npos) return "";
    // For "  ab " first is 2 and the last kept index is 3, giving length 2.
    return s.substr(first, s.find_last_not_of(chars) - first + 1);
}

OutputTriple output_of(const std::string& item) {
    std::vector<std::string> parts = split(item, ':');
    if (parts.size() < 2) throw std::invalid_argument("output address '" + item + "' has no port");
    const std::string named = "output address '" + item + "'";
    OutputTriple triple{checked_host(parts[0], named), port_of(parts[1], named), std::nullopt};
    if (parts.size() > 2) {
        // With "h:5:[a, 'b']" the brackets are stripped and the rest is split at commas. Each
        // piece then loses blanks, then single quotes, giving a and b.
        std::vector<Value> filter;
        for (const std::string& piece : split(strip(parts[2], "[]"), ','))
            filter.emplace_back(strip(strip(piece, kBlanks), "'"));
        triple.filter = std::move(filter);
    }
    return triple;
}

// A bracketed list of quoted texts: ['a', "b"]. Throws when it is not one.
std::vector<Value> list_literal(const std::string& text) {
    auto bad = [&](const std::string& why) {
        return std::invalid_argument("filter " + text + " is not a list of quoted texts: " + why);
    };
    std::vector<Value> items;
    // The only caller passes the regex group, which always starts with "[" and ends with "]", so
    // reading runs from index 1 to before the last character.
    std::size_t i = 1, end = text.size() - 1;  // inside the brackets
    auto skip_blanks = [&] {
        while (i < end && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    };
    skip_blanks();
    while (i < end) {
        char quote = text[i];
        if (quote != '\'' && quote != '"') throw bad("expected a quote");
        std::string value;
        for (++i; i < end && text[i] != quote; ++i) {
            // A backslash takes the character after it literally, so 'it\'s' gives it's.
            if (text[i] == '\\' && i + 1 < end) ++i;
            value += text[i];
        }
        if (i >= end) throw bad("unterminated text");
        ++i;
        items.emplace_back(std::move(value));
        skip_blanks();
        // A comma followed only by blanks before the bracket is accepted, since the loop then
        // ends.
        if (i < end) {
            if (text[i] != ',') throw bad("expected a comma");
            ++i;
            skip_blanks();
        }
    }
    return items;
}

}  // namespace

std::optional<std::vector<OutputTriple>> parse_output(const std::optional<std::vector<std::string>>& input_list) {
    if (!input_list) return std::nullopt;
    std::vector<OutputTriple> result;
    for (const std::string& item : *input_list) result.push_back(output_of(item));
    return result;
}

std::vector<OutputTriple> parse_output2(const std::vector<std::string>& input_list) {
    std::vector<OutputTriple> result;
    for (const std::string& item : input_list)
        for (const std::string& piece : split(item, ',')) result.push_back(output_of(piece));
    return result;
}

std::vector<std::optional<OutputTriple>> parse_output1(const std::vector<std::string>& input_list) {
    // match_continuous anchors the match at the text's start but not its end, so text after the
    // address or filter is not checked.
    static const std::regex pattern("(\\d+\\.\\d+\\.\\d+\\.\\d+):(\\d+)(?::(\\[[^\\]]+\\]))?");
    std::vector<std::optional<OutputTriple>> result;
    for (const std::string& item : input_list) {
        std::smatch m;
        if (!std::regex_search(item, m, pattern, std::regex_constants::match_continuous)) {
            result.emplace_back(std::nullopt);
            continue;
        }
        OutputTriple triple{m[1].str(), port_of(m[2].str(), "address '" + item + "'"), std::nullopt};
        if (m[3].matched) triple.filter = list_literal(m[3].str());
        result.emplace_back(std::move(triple));
    }
    return result;
}

InputAddress parse_address(const std::string& address, std::string_view what) {
    const std::string named = std::string(what) + " '" + address + "'";
    std::vector<std::string> parts = split(address, ':');
    if (parts.size() != 2) throw std::invalid_argument(named + " is not ip:port");
    return {checked_host(parts[0], named), port_of(parts[1], named)};
}

InputAddress parse_input(const std::string& address) { return parse_address(address, "input address"); }

UserFunction parse_process(const std::optional<std::string>& config) {
    if (!config) throw std::invalid_argument("no processing function option given");
    std::vector<std::string> parts = split(*config, ':');
    if (parts.size() != 2)
        throw std::invalid_argument("processing function option '" + *config + "' is not folder:function");
    const std::any* found = get_function_from_dirpath(parts[0], parts[1]);
    // An empty function is returned when nothing is found; a plain function pointer or a stored
    // UserFunction is accepted, anything else throws.
    if (!found) return {};
    if (auto* fn = std::any_cast<void (*)(Value&)>(found)) return *fn;
    if (auto* fn = std::any_cast<UserFunction>(found)) return *fn;
    throw std::invalid_argument("'" + parts[1] + "' in " + parts[0] +
                                " is not a processing function void(kel::Value&)");
}

// Gives true with the first stop task only when the buffer holds a stop and some other task, e.g.
// [stop, a] gives true and stop; [stop, stop] or [a, b] give false and the whole buffer.
std::pair<bool, Value> check_buffer(const List& buffer) {
    static const Value stop("stop");
    const Value* found_stop = nullptr;
    bool non_stop_found = false;
    for (const Value& task : buffer) {
        const Value& type = task.at("type");
        if (type == stop && !found_stop) found_stop = &task;
        else if (!(type == stop)) non_stop_found = true;
        if (found_stop && non_stop_found) return {true, *found_stop};
    }
    return {false, Value(buffer)};
}

}  // namespace kel
