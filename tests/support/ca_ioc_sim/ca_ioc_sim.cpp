// ca_ioc_sim: a Channel Access server for tests, on loopback only.
//
//   ca_ioc_sim [--udp-port PORT] [--flow-control] [--pv NAME TYPE VALUE]...
//
// Serves the named process variables over the Channel Access protocol: UDP
// name searches, and on TCP the version and name messages, channel creation
// (access rights and the channel's type and element count; a refusal for an
// unknown name), subscriptions (the current value at once, then every posted
// update, in the requested plain, status or time-stamped type), their
// cancellation, channel clearing, reads and echoes.
//
// TYPE is double, long or string (one element: a number, or the VALUE's
// bytes as they are), array (comma-separated numbers, element type double),
// or a waveform of at most N elements whose current length is that of its
// value, as a record's NORD below its NELM: array[N] and long[N]
// (comma-separated numbers, of double or long elements) or char[N] (each byte
// of VALUE one char element). A plain array's N is its first value's length.
// Like a server of protocol 4.13, the channel's element count is N; a
// request for count 0 gets the elements the value holds now, and one for more
// elements than that gets them padded with zeros up to the count asked
// (never more than N).
//
// With --flow-control it honours a client's flow control as an IOC does: it
// reads its clients' requests between the updates it posts, and while a
// client has asked it to hold back its updates (EVENTS_OFF) none of its
// subscriptions' updates is sent; at EVENTS_ON each subscription held back
// gets its latest value once. Without it those requests are logged only.
//
// Prints "ready udp=<port> tcp=<port>" once both sockets listen on
// 127.0.0.1 (the UDP port is PORT when given, so that a server started again
// is found where the first one was), then one "request <NAME> ..." line per
// request received, and "sent <N> updates" (every subscription update sent
// so far, first values included) after each post and each EVENTS_ON. Each line "NAME VALUE" on standard input posts an update
// of that variable ("posted NAME" when done); "NAME FROM..TO" posts the whole
// numbers FROM to TO one after the other to a number variable, a waveform's
// every element holding the number ("posted NAME" once, at the end).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr std::uint16_t kMinorVersion = 13;
enum Command : std::uint16_t {
    VERSION = 0, EVENT_ADD = 1, EVENT_CANCEL = 2, SEARCH = 6, EVENTS_OFF = 8, EVENTS_ON = 9, CLEAR_CHANNEL = 12,
    READ_NOTIFY = 15, CREATE_CHAN = 18, CLIENT_NAME = 20, HOST_NAME = 21, ACCESS_RIGHTS = 22, ECHO = 23,
    CREATE_CH_FAIL = 26,
};
enum Field : int { STRING = 0, SHORT = 1, FLOAT = 2, ENUM = 3, CHAR = 4, LONG = 5, DOUBLE = 6 };
constexpr std::uint32_t ECA_NORMAL = 1;
constexpr std::uint16_t DBE_VALUE = 1;
constexpr std::size_t kStringSize = 40;
constexpr std::int64_t kEpicsEpoch = 631152000;  // 1990-01-01 in Unix time

struct Header {
    std::uint16_t command = 0, data_type = 0;
    std::uint32_t payload_size = 0, count = 0, p1 = 0, p2 = 0;
};

void put16(std::string& out, std::uint16_t v) {
    v = htons(v);
    out.append(reinterpret_cast<const char*>(&v), 2);
}
void put32(std::string& out, std::uint32_t v) {
    v = htonl(v);
    out.append(reinterpret_cast<const char*>(&v), 4);
}
std::uint16_t get16(const char* p) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return ntohs(v);
}
std::uint32_t get32(const char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return ntohl(v);
}

// One message: header (extended when the payload or count needs it), then
// the payload padded to a multiple of 8 bytes.
std::string message(std::uint16_t command, std::uint16_t data_type, std::uint32_t count, std::uint32_t p1,
                    std::uint32_t p2, std::string payload = {}) {
    payload.resize((payload.size() + 7) / 8 * 8, '\0');
    std::string out;
    put16(out, command);
    bool extended = payload.size() >= 0xffff || count >= 0xffff;
    put16(out, extended ? 0xffff : static_cast<std::uint16_t>(payload.size()));
    put16(out, data_type);
    put16(out, extended ? 0 : static_cast<std::uint16_t>(count));
    put32(out, p1);
    put32(out, p2);
    if (extended) {
        put32(out, static_cast<std::uint32_t>(payload.size()));
        put32(out, count);
    }
    return out + payload;
}

std::string padded_name(const std::string& payload) { return std::string(payload.c_str()); }

struct Pv {
    std::string name;
    int field = DOUBLE;
    std::size_t capacity = 0;     // the channel's element count; 0 until the first value sets it
    std::vector<double> numbers;  // double, long, char and array variables
    std::string text;             // string variables

    // The elements the value holds now.
    std::size_t count() const { return field == STRING ? 1 : numbers.size(); }

    void set(const std::string& value) {
        if (field == STRING) {
            text = value;
            return;
        }
        std::vector<double> parsed;
        if (field == CHAR) {
            for (char c : value) parsed.push_back(static_cast<unsigned char>(c));
        } else {
            std::stringstream in(value);
            std::string piece;
            while (std::getline(in, piece, ',')) parsed.push_back(field == LONG ? std::stol(piece) : std::stod(piece));
        }
        if (parsed.empty()) throw std::invalid_argument("no value in '" + value + "'");
        if (capacity == 0) capacity = parsed.size();
        if (parsed.size() > capacity) {
            throw std::invalid_argument(std::to_string(parsed.size()) + " elements, more than the " +
                                        std::to_string(capacity) + " of " + name);
        }
        numbers = std::move(parsed);
    }

    double number(std::size_t i) const {
        if (field == STRING) return std::strtod(text.c_str(), nullptr);
        return numbers.at(i);
    }
    std::string text_at(std::size_t i) const {
        if (field == STRING) return text;
        char buf[64];
        if (field == LONG)
            std::snprintf(buf, sizeof buf, "%ld", static_cast<long>(numbers.at(i)));
        else
            std::snprintf(buf, sizeof buf, "%.17g", numbers.at(i));
        return buf;
    }
};

// Where the value starts in the plain, status and time-stamped structure of a type.
std::size_t value_offset(int family, int base) {
    static const std::size_t sts[] = {4, 4, 4, 4, 5, 4, 8};
    static const std::size_t time[] = {12, 14, 12, 14, 15, 12, 16};
    return family == 0 ? 0 : family == 1 ? sts[base] : time[base];
}

// The value of `pv` as `count` elements of request type `dbr` (plain 0-6,
// status 7-13, time-stamped 14-20); elements past the value's own are zeros.
std::string encode_value(const Pv& pv, int dbr, std::size_t count) {
    int family = dbr / 7, base = dbr % 7;
    std::string out;
    if (family >= 1) {
        put16(out, 0);  // status
        put16(out, 0);  // severity
    }
    if (family == 2) {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        put32(out, static_cast<std::uint32_t>(now.tv_sec - kEpicsEpoch));
        put32(out, static_cast<std::uint32_t>(now.tv_nsec));
    }
    out.resize(value_offset(family, base), '\0');
    for (std::size_t i = 0; i < count; ++i) {
        const bool held = i < pv.count();
        double v = held ? pv.number(i) : 0;
        switch (base) {
        case STRING: {
            std::string t = held ? pv.text_at(i).substr(0, kStringSize - 1) : std::string();
            t.resize(kStringSize, '\0');
            out += t;
            break;
        }
        case SHORT: put16(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(v)))); break;
        case ENUM: put16(out, static_cast<std::uint16_t>(std::lround(v))); break;
        case CHAR: out.push_back(static_cast<char>(static_cast<std::uint8_t>(std::lround(v)))); break;
        case LONG: put32(out, static_cast<std::uint32_t>(static_cast<std::int32_t>(std::lround(v)))); break;
        case FLOAT: {
            float f = static_cast<float>(v);
            std::uint32_t bits;
            std::memcpy(&bits, &f, 4);
            put32(out, bits);
            break;
        }
        case DOUBLE: {
            std::uint64_t bits;
            std::memcpy(&bits, &v, 8);
            put32(out, static_cast<std::uint32_t>(bits >> 32));
            put32(out, static_cast<std::uint32_t>(bits));
            break;
        }
        }
    }
    return out;
}

struct Subscription {
    std::uint32_t subid, sid;
    std::uint16_t dbr;
    std::uint32_t count;
    std::uint16_t mask;
};

struct Channel {
    std::uint32_t cid;
    Pv* pv;
};

struct Client {
    int fd;
    std::string in;
    std::map<std::uint32_t, Channel> channels;  // by server id
    std::vector<Subscription> subscriptions;
    bool held_back = false;             // EVENTS_OFF came (with --flow-control)
    std::vector<std::uint32_t> missed;  // subscriptions (subid) with updates held back
};

class Server {
public:
    Server(std::map<std::string, Pv> pvs, int udp_port, bool flow_control)
        : pvs_(std::move(pvs)), flow_control_(flow_control) {
        udp_ = bound(SOCK_DGRAM, udp_port);
        tcp_ = bound(SOCK_STREAM, 0);
        if (::listen(tcp_, 16) != 0) throw std::runtime_error("listen failed");
        std::cout << "ready udp=" << port_of(udp_) << " tcp=" << port_of(tcp_) << std::endl;
    }

    void run() {
        bool stdin_open = true;
        while (true) {
            std::vector<pollfd> fds{{udp_, POLLIN, 0}, {tcp_, POLLIN, 0}, {stdin_open ? 0 : -1, POLLIN, 0}};
            for (auto& c : clients_) fds.push_back({c->fd, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), -1) < 0) continue;
            if (fds[0].revents) on_datagram();
            if (fds[1].revents) on_accept();
            if (fds[2].revents) stdin_open = on_stdin();
            for (std::size_t i = 3; i < fds.size(); ++i)
                if (fds[i].revents) on_readable(fds[i].fd);
            std::erase_if(clients_, [](const auto& c) { return c->fd < 0; });
        }
    }

private:
    static int bound(int type, int port) {
        int fd = ::socket(AF_INET, type, 0);
        int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind failed");
        return fd;
    }
    static int port_of(int fd) {
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        return ntohs(addr.sin_port);
    }
    static void log(const std::string& line) { std::cout << line << std::endl; }

    static bool parse(const std::string& buf, std::size_t& at, Header& h, std::string& payload) {
        if (buf.size() - at < 16) return false;
        const char* p = buf.data() + at;
        h.command = get16(p);
        h.payload_size = get16(p + 2);
        h.data_type = get16(p + 4);
        h.count = get16(p + 6);
        h.p1 = get32(p + 8);
        h.p2 = get32(p + 12);
        std::size_t head = 16;
        if (h.payload_size == 0xffff && h.count == 0) {
            if (buf.size() - at < 24) return false;
            h.payload_size = get32(p + 16);
            h.count = get32(p + 20);
            head = 24;
        }
        if (buf.size() - at < head + h.payload_size) return false;
        payload = buf.substr(at + head, h.payload_size);
        at += head + h.payload_size;
        return true;
    }

    void on_datagram() {
        char buf[65536];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) return;
        std::string data(buf, static_cast<std::size_t>(n)), payload, reply;
        std::size_t at = 0;
        Header h;
        while (parse(data, at, h, payload)) {
            if (h.command != SEARCH) continue;
            std::string name = padded_name(payload);
            bool known = pvs_.count(name) != 0;
            log("request SEARCH " + name + (known ? "" : " unknown"));
            if (!known) continue;
            std::string version;
            put16(version, kMinorVersion);
            reply += message(SEARCH, static_cast<std::uint16_t>(port_of(tcp_)), 0, INADDR_LOOPBACK, h.p1, version);
        }
        if (reply.empty()) return;
        reply = message(VERSION, 0, kMinorVersion, 0, 0) + reply;
        ::sendto(udp_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }

    void on_accept() {
        int fd = ::accept(tcp_, nullptr, nullptr);
        if (fd < 0) return;
        // Replies go out as they are written, as a server's do: held back
        // for the client's delayed acknowledgement, the second of two small
        // replies would reach it tens of milliseconds late.
        const int yes = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        clients_.push_back(std::make_unique<Client>(Client{fd, {}, {}, {}, false, {}}));
        send(*clients_.back(), message(VERSION, 0, kMinorVersion, 0, 0));
    }

    bool on_stdin() {
        std::string line;
        if (!std::getline(std::cin, line)) return false;
        std::size_t space = line.find(' ');
        std::string name = line.substr(0, space);
        auto found = pvs_.find(name);
        if (found == pvs_.end() || space == std::string::npos) {
            log("refused update line: " + line);
            return true;
        }
        std::vector<std::string> values{line.substr(space + 1)};
        if (std::size_t dots = values[0].find(".."); dots != std::string::npos && found->second.field != STRING) {
            try {
                const long from = std::stol(values[0].substr(0, dots)), to = std::stol(values[0].substr(dots + 2));
                values.clear();
                // A waveform holds the number in every one of its elements.
                const std::size_t n = found->second.field == CHAR ? 1 : std::max<std::size_t>(found->second.capacity, 1);
                for (long v = from; v <= to; ++v) {
                    std::string text = std::to_string(v);
                    for (std::size_t i = 1; i < n; ++i) text += "," + std::to_string(v);
                    values.push_back(text);
                }
            } catch (const std::exception& e) {
                log("refused update line: " + line + " (" + e.what() + ")");
                return true;
            }
        }
        for (const std::string& value : values) {
            try {
                found->second.set(value);
            } catch (const std::exception& e) {
                log("refused update line: " + line + " (" + e.what() + ")");
                return true;
            }
            if (flow_control_) read_requests();
            for (auto& c : clients_)
                for (const Subscription& s : c->subscriptions)
                    if (c->channels.at(s.sid).pv == &found->second && (s.mask & DBE_VALUE)) update(*c, s);
        }
        log("posted " + name);
        log("sent " + std::to_string(sent_) + " updates");
        return true;
    }

    void send(Client& c, const std::string& bytes) {
        std::size_t done = 0;
        while (c.fd >= 0 && done < bytes.size()) {
            ssize_t n = ::send(c.fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) {
                ::close(c.fd);
                c.fd = -1;
                return;
            }
            done += static_cast<std::size_t>(n);
        }
    }

    // The elements a reply holds: the current ones for count 0, else the count
    // asked, at most the channel's element count.
    std::uint32_t count_for(const Pv& pv, std::uint32_t asked) {
        if (asked == 0) return static_cast<std::uint32_t>(pv.count());
        return static_cast<std::uint32_t>(std::min<std::size_t>(asked, channel_count(pv)));
    }
    static std::size_t channel_count(const Pv& pv) { return pv.field == STRING ? 1 : pv.capacity; }

    void event(Client& c, const Subscription& s) {
        const Pv& pv = *c.channels.at(s.sid).pv;
        std::uint32_t count = count_for(pv, s.count);
        send(c, message(EVENT_ADD, s.dbr, count, ECA_NORMAL, s.subid, encode_value(pv, s.dbr, count)));
        ++sent_;
    }

    // A posted update for subscription `s`: sent, or held back while the
    // client asked for that.
    void update(Client& c, const Subscription& s) {
        if (!c.held_back) return event(c, s);
        if (std::find(c.missed.begin(), c.missed.end(), s.subid) == c.missed.end()) c.missed.push_back(s.subid);
    }

    // The requests the clients have sent, read now (amid a burst of updates).
    void read_requests() {
        std::vector<pollfd> fds;
        for (auto& c : clients_) fds.push_back({c->fd, POLLIN, 0});
        if (fds.empty() || ::poll(fds.data(), fds.size(), 0) <= 0) return;
        for (const pollfd& f : fds)
            if (f.revents) on_readable(f.fd);
    }

    void on_readable(int fd) {
        Client* client = nullptr;
        for (auto& c : clients_)
            if (c->fd == fd) client = c.get();
        if (!client) return;
        char buf[65536];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            log("request DISCONNECT");
            ::close(fd);
            client->fd = -1;
            return;
        }
        client->in.append(buf, static_cast<std::size_t>(n));
        std::size_t at = 0;
        Header h;
        std::string payload;
        while (client->fd >= 0 && parse(client->in, at, h, payload)) handle(*client, h, payload);
        client->in.erase(0, at);
    }

    void handle(Client& c, const Header& h, const std::string& payload) {
        switch (h.command) {
        case VERSION: log("request VERSION minor=" + std::to_string(h.count)); break;
        case CLIENT_NAME: log("request CLIENT_NAME " + padded_name(payload)); break;
        case HOST_NAME: log("request HOST_NAME " + padded_name(payload)); break;
        case ECHO:
            log("request ECHO");
            send(c, message(ECHO, 0, 0, 0, 0));
            break;
        case CREATE_CHAN: {
            std::string name = padded_name(payload);
            auto found = pvs_.find(name);
            if (found == pvs_.end()) {
                log("request CREATE_CHAN " + name + " unknown");
                send(c, message(CREATE_CH_FAIL, 0, 0, h.p1, 0));
                break;
            }
            std::uint32_t sid = next_sid_++;
            c.channels[sid] = Channel{h.p1, &found->second};
            log("request CREATE_CHAN " + name);
            send(c, message(ACCESS_RIGHTS, 0, 0, h.p1, 3));
            send(c, message(CREATE_CHAN, static_cast<std::uint16_t>(found->second.field),
                            static_cast<std::uint32_t>(channel_count(found->second)), h.p1, sid));
            break;
        }
        case EVENT_ADD: {
            auto channel = c.channels.find(h.p1);
            if (channel == c.channels.end() || h.data_type > 20) {
                log("request EVENT_ADD refused type=" + std::to_string(h.data_type));
                break;
            }
            std::uint16_t mask = payload.size() >= 14 ? get16(payload.data() + 12) : DBE_VALUE;
            Subscription s{h.p2, h.p1, h.data_type, h.count, mask};
            c.subscriptions.push_back(s);
            log("request EVENT_ADD " + channel->second.pv->name + " type=" + std::to_string(h.data_type) +
                " count=" + std::to_string(h.count) + " mask=" + std::to_string(mask));
            event(c, s);
            break;
        }
        case EVENT_CANCEL: {
            auto channel = c.channels.find(h.p1);
            std::erase_if(c.subscriptions, [&](const Subscription& s) { return s.subid == h.p2; });
            log("request EVENT_CANCEL " + (channel == c.channels.end() ? std::string("?") : channel->second.pv->name));
            send(c, message(EVENT_ADD, h.data_type, h.count, h.p1, h.p2));
            break;
        }
        case CLEAR_CHANNEL: {
            auto channel = c.channels.find(h.p1);
            log("request CLEAR_CHANNEL " + (channel == c.channels.end() ? std::string("?") : channel->second.pv->name));
            std::erase_if(c.subscriptions, [&](const Subscription& s) { return s.sid == h.p1; });
            if (channel != c.channels.end()) c.channels.erase(channel);
            send(c, message(CLEAR_CHANNEL, 0, 0, h.p1, h.p2));
            break;
        }
        case READ_NOTIFY: {
            auto channel = c.channels.find(h.p1);
            if (channel == c.channels.end() || h.data_type > 20) break;
            log("request READ_NOTIFY " + channel->second.pv->name);
            std::uint32_t count = count_for(*channel->second.pv, h.count);
            send(c, message(READ_NOTIFY, h.data_type, count, ECA_NORMAL, h.p2,
                            encode_value(*channel->second.pv, h.data_type, count)));
            break;
        }
        case EVENTS_OFF:
            log("request EVENTS_OFF");
            c.held_back = flow_control_;
            break;
        case EVENTS_ON: {
            log("request EVENTS_ON");
            c.held_back = false;
            std::vector<std::uint32_t> missed;
            missed.swap(c.missed);
            for (std::uint32_t subid : missed)
                for (const Subscription& s : c.subscriptions)
                    if (s.subid == subid) event(c, s);
            if (flow_control_) log("sent " + std::to_string(sent_) + " updates");
            break;
        }
        default: log("request " + std::to_string(h.command) + " ignored");
        }
    }

    std::map<std::string, Pv> pvs_;
    int udp_ = -1, tcp_ = -1;
    std::uint32_t next_sid_ = 1;
    bool flow_control_ = false;
    long sent_ = 0;  // subscription updates sent
    std::vector<std::unique_ptr<Client>> clients_;
};

}  // namespace

int main(int argc, char** argv) {
    try {
        std::map<std::string, Pv> pvs;
        int udp_port = 0;
        bool flow_control = false;
        for (int i = 1; i < argc; ++i) {
            std::string word = argv[i];
            if (word == "--flow-control") {
                flow_control = true;
                continue;
            }
            if (word == "--udp-port" && i + 1 < argc) {
                udp_port = std::stoi(argv[++i]);
                continue;
            }
            if (word != "--pv" || i + 3 >= argc) {
                throw std::invalid_argument(
                    "usage: ca_ioc_sim [--udp-port PORT] [--flow-control] [--pv NAME double|long|string|array|array[N]|long[N]|char[N] VALUE]...");
            }
            Pv pv;
            pv.name = argv[i + 1];
            std::string type = argv[i + 2];
            if (std::size_t open = type.find('['); open != std::string::npos && type.back() == ']') {
                pv.capacity = std::stoul(type.substr(open + 1, type.size() - open - 2));
                type = type.substr(0, open) + "[]";
                if (pv.capacity == 0) throw std::invalid_argument(pv.name + ": a waveform holds at least one element");
            }
            if (type == "double" || type == "array" || type == "array[]") pv.field = DOUBLE;
            else if (type == "long" || type == "long[]") pv.field = LONG;
            else if (type == "char[]") pv.field = CHAR;
            else if (type == "string") pv.field = STRING;
            else throw std::invalid_argument("unknown type " + std::string(argv[i + 2]));
            pv.set(argv[i + 3]);
            if (type == "double" && pv.numbers.size() != 1)
                throw std::invalid_argument(pv.name + ": one value expected");
            pvs[pv.name] = pv;
            i += 3;
        }
        Server(std::move(pvs), udp_port, flow_control).run();
    } catch (const std::exception& e) {
        std::cerr << "ca_ioc_sim: " << e.what() << std::endl;
        return 2;
    }
}
