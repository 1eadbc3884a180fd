#include "kel/launcher/command_line.hpp"

namespace kel {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

}  // namespace

std::vector<std::string> split_words(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    std::size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (is_blank(c)) {
            if (in_word) words.push_back(std::move(word));
            word.clear();
            in_word = false;
            ++i;
        } else if (c == '\\') {
            if (i + 1 >= text.size()) throw CommandLineError("a lone backslash ends the text: " + std::string(text));
            if (text[i + 1] != '\n') {  // backslash-newline joins lines
                word += text[i + 1];
                in_word = true;
            }
            i += 2;
        } else if (c == '\'') {
            std::size_t end = text.find('\'', i + 1);
            if (end == std::string_view::npos) throw CommandLineError("unterminated single quote in: " + std::string(text));
            word.append(text.substr(i + 1, end - i - 1));
            in_word = true;
            i = end + 1;
        } else if (c == '"') {
            ++i;
            while (true) {
                if (i >= text.size()) throw CommandLineError("unterminated double quote in: " + std::string(text));
                char d = text[i];
                if (d == '"') break;
                if (d == '\\' && i + 1 < text.size() &&
                    (text[i + 1] == '$' || text[i + 1] == '`' || text[i + 1] == '"' || text[i + 1] == '\\' ||
                     text[i + 1] == '\n')) {
                    if (text[i + 1] != '\n') word += text[i + 1];
                    i += 2;
                    continue;
                }
                word += d;
                ++i;
            }
            in_word = true;
            ++i;
        } else {
            word += c;
            in_word = true;
            ++i;
        }
    }
    if (in_word) words.push_back(std::move(word));
    return words;
}

std::string quote_word(std::string_view word) {
    std::string out = "'";
    for (char c : word) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

std::string remote_command_line(const Value& command, const Value& args) {
    if (!command.is_text())
        throw CommandLineError(std::string("the worker's command must be text, got ") + command.kind_name());
    std::vector<std::string> words = split_words(command.as_text());
    if (words.empty()) throw CommandLineError("the worker's command is empty");
    if (args.is_text()) {
        for (std::string& w : split_words(args.as_text())) words.push_back(std::move(w));
    } else if (args.is_list()) {
        for (const Value& w : args.as_list()) {
            if (!w.is_text())
                throw CommandLineError(std::string("every word of the worker's args must be text, got ") + w.kind_name());
            words.push_back(w.as_text());
        }
    } else {
        throw CommandLineError(std::string("the worker's args must be text or a list of texts, got ") +
                               args.kind_name());
    }
    std::string line;
    for (const std::string& w : words) {
        if (!line.empty()) line += ' ';
        line += quote_word(w);
    }
    return line;
}

}  // namespace kel
