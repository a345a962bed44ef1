#include "devserver/options.h"

#include <charconv>
#include <fstream>
#include <functional>
#include <map>

namespace vornlet::devserver {

namespace {

using base::ErrorKind;
using base::fail;

bool parseInt(std::string_view s, std::int64_t& out) {
    const auto* end = s.data() + s.size();
    auto [p, ec] = std::from_chars(s.data(), end, out);
    return ec == std::errc() && p == end && !s.empty();
}

base::Status parseListen(const std::string& v, Options& o) {
    const auto colon = v.rfind(':');
    if (colon == std::string::npos) {
        return fail(ErrorKind::Invalid, "--listen: expected HOST:PORT, got \"" + v + "\"");
    }
    std::string host = v.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    std::int64_t port = 0;
    if (host.empty() || !parseInt(v.substr(colon + 1), port) || port < 0 || port > 65535) {
        return fail(ErrorKind::Invalid, "--listen: expected HOST:PORT, got \"" + v + "\"");
    }
    o.listenHost = host;
    o.listenPort = static_cast<std::uint16_t>(port);
    return {};
}

base::Status parseCounters(const std::string& v, Counters& c) {
    std::int64_t* slots[] = {&c.fiveHourUsed,  &c.fiveHourLimit, &c.sevenDayUsed,
                             &c.sevenDayLimit, &c.diskUsed,      &c.diskLimit};
    std::size_t start = 0;
    for (std::size_t i = 0; i < std::size(slots); ++i) {
        const auto comma = v.find(',', start);
        const bool last = i + 1 == std::size(slots);
        if ((comma == std::string::npos) != last ||
            !parseInt(std::string_view(v).substr(start, last ? std::string::npos : comma - start), *slots[i])) {
            return fail(ErrorKind::Invalid,
                        "--counters: expected six integers 5hUsed,5hLimit,7dUsed,7dLimit,diskUsed,diskLimit");
        }
        start = comma + 1;
    }
    return {};
}

}  // namespace

std::string usageText() {
    return "usage: vornlet-devserver --workspace DIR [options]\n"
           "  --listen HOST:PORT     address to listen on (default 127.0.0.1:0); an address\n"
           "                         other than loopback needs --tls-cert and --tls-key\n"
           "  --port-file FILE       write the port number there once listening\n"
           "  --state DIR            metadata directory (default DIR.devserver)\n"
           "  --cdk-file FILE        accepted access keys, one a line (may repeat); without\n"
           "                         it the key comes from the environment variable\n"
           "                         " +
           std::string(kKeyVariable) +
           "\n"
           "  --slug NAME            project slug (default demo)\n"
           "  --sync-mode MODE       sync mode in the connection record (default normal)\n"
           "  --cleanup              sync endpoint announces mode cleanup and refuses uploads\n"
           "  --over                 mark the project restricted\n"
           "  --over-reason TEXT     reason shown for the restriction\n"
           "  --counters 5hUsed,5hLimit,7dUsed,7dLimit,diskUsed,diskLimit\n"
           "                         disk figures in MiB; diskUsed counts what the project\n"
           "                         holds besides the workspace; uploads that would pass\n"
           "                         diskLimit are refused (default 0,100,0,1000,0,10240)\n"
           "  --tls-cert FILE --tls-key FILE   serve https/wss\n"
           "  --shell CMD            terminal command, run by /bin/sh -c (default: login shell)\n"
           "  --max-connections N    connections served at once (default 64)\n"
           "  --request-deadline S   seconds a connection has for each request, the TLS and\n"
           "                         the WebSocket handshake included (default 10)\n"
           "  --token-ttl S          seconds a session or endpoint token stays valid (default 3600)\n"
           "  --test-hooks           enable the /admin/ calls (loopback peers only) and the\n"
           "                         failure injection below; for tests\n"
           "  --fail-connection N    answer 500 to the first N connection queries\n"
           "  --fail-exchange N      answer 503 to the first N exchanges\n"
           "  --help                 this text\n";
}

base::Result<Options> parseOptions(const std::vector<std::string>& args) {
    Options o;
    using Setter = std::function<base::Status(const std::string&)>;
    auto count = [](const char* flag, std::int64_t& out) {
        return Setter([flag, &out](const std::string& v) -> base::Status {
            if (!parseInt(v, out) || out < 0) {
                return fail(ErrorKind::Invalid, std::string(flag) + ": expected a count, got \"" + v + "\"");
            }
            return {};
        });
    };
    auto text = [](std::string& out) {
        return Setter([&out](const std::string& v) -> base::Status {
            out = v;
            return {};
        });
    };
    const std::map<std::string, Setter, std::less<>> withValue = {
        {"--workspace", text(o.workspace)},
        {"--listen", [&o](const std::string& v) { return parseListen(v, o); }},
        {"--port-file", text(o.portFile)},
        {"--state", text(o.stateDir)},
        {"--cdk-file",
         [&o](const std::string& v) -> base::Status {
             o.cdkFiles.push_back(v);
             return {};
         }},
        {"--cdk",
         [](const std::string&) -> base::Status {
             // Every local user can read a process's command line.
             return fail(ErrorKind::Invalid, std::string("--cdk: a key on the command line is visible to every "
                                                         "local user; put it in a file for --cdk-file or in ") +
                                                 kKeyVariable);
         }},
        {"--slug", text(o.slug)},
        {"--sync-mode", text(o.syncMode)},
        {"--over-reason", text(o.overReason)},
        {"--counters", [&o](const std::string& v) { return parseCounters(v, o.counters); }},
        {"--tls-cert", text(o.tlsCert)},
        {"--tls-key", text(o.tlsKey)},
        {"--shell", text(o.shell)},
        {"--fail-connection", count("--fail-connection", o.failConnection)},
        {"--fail-exchange", count("--fail-exchange", o.failExchange)},
        {"--max-connections", count("--max-connections", o.maxConnections)},
        {"--request-deadline", count("--request-deadline", o.requestDeadlineSeconds)},
        {"--token-ttl", count("--token-ttl", o.tokenTtlSeconds)},
    };
    const std::map<std::string, bool*, std::less<>> switches = {{"--cleanup", &o.cleanup},
                                                                {"--over", &o.over},
                                                                {"--test-hooks", &o.testHooks},
                                                                {"--help", &o.help},
                                                                {"-h", &o.help}};

    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string flag = args[i];
        std::optional<std::string> inlineValue;
        if (const auto eq = flag.find('='); flag.starts_with("--") && eq != std::string::npos) {
            inlineValue = flag.substr(eq + 1);
            flag.resize(eq);
        }
        if (auto s = switches.find(flag); s != switches.end() && !inlineValue) {
            *s->second = true;
            continue;
        }
        auto w = withValue.find(flag);
        if (w == withValue.end()) {
            return fail(ErrorKind::Invalid, "unknown flag \"" + args[i] + "\"");
        }
        if (!inlineValue) {
            if (i + 1 >= args.size()) {
                return fail(ErrorKind::Invalid, flag + ": missing value");
            }
            inlineValue = args[++i];
        }
        if (auto st = w->second(*inlineValue); !st) {
            return fail(st.error());
        }
    }
    if (o.help) {
        return o;
    }
    if (o.workspace.empty()) {
        return fail(ErrorKind::Invalid, "--workspace is required");
    }
    if (o.tlsCert.empty() != o.tlsKey.empty()) {
        return fail(ErrorKind::Invalid, "--tls-cert and --tls-key go together");
    }
    if ((o.failConnection > 0 || o.failExchange > 0) && !o.testHooks) {
        return fail(ErrorKind::Invalid, "--fail-connection and --fail-exchange need --test-hooks");
    }
    for (const auto& [flag, value] :
         {std::pair{"--max-connections", o.maxConnections}, std::pair{"--request-deadline", o.requestDeadlineSeconds},
          std::pair{"--token-ttl", o.tokenTtlSeconds}}) {
        if (value == 0) {
            return fail(ErrorKind::Invalid, std::string(flag) + ": must be at least 1");
        }
    }
    while (o.workspace.size() > 1 && o.workspace.back() == '/') {
        o.workspace.pop_back();
    }
    if (o.stateDir.empty()) {
        o.stateDir = o.workspace + ".devserver";
    }
    return o;
}

base::Status loadKeys(Options& opt, const std::optional<std::string>& fromEnvironment) {
    opt.cdks.clear();
    for (const auto& file : opt.cdkFiles) {
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            return fail(ErrorKind::Invalid, "--cdk-file " + file + ": cannot be read");
        }
        std::string line;
        std::size_t found = 0;
        while (std::getline(in, line)) {
            // Surrounding blanks (and a CR of a file written on Windows) are
            // not part of a key.
            const auto first = line.find_first_not_of(" \t\r");
            if (first == std::string::npos) {
                continue;
            }
            const auto last = line.find_last_not_of(" \t\r");
            opt.cdks.push_back(line.substr(first, last - first + 1));
            ++found;
        }
        if (in.bad()) {
            return fail(ErrorKind::Invalid, "--cdk-file " + file + ": read failed");
        }
        if (found == 0) {
            return fail(ErrorKind::Invalid, "--cdk-file " + file + ": holds no key");
        }
    }
    if (opt.cdkFiles.empty() && fromEnvironment && !fromEnvironment->empty()) {
        opt.cdks.push_back(*fromEnvironment);
    }
    if (opt.cdks.empty()) {
        return fail(ErrorKind::Invalid,
                    std::string("no access key given, and there is no built-in one: write a key to a file only you "
                                "can read and pass --cdk-file FILE, or set ") +
                        kKeyVariable);
    }
    return {};
}

}  // namespace vornlet::devserver
