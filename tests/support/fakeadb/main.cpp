// A scriptable stand-in for adb (and, in unit tests, for the relay).
//
// It reads fakeadb.conf beside itself and appends its command line to fakeadb.log
// there, one line per run with the arguments separated by tabs. Each conf line is
//     ARGS [#N] = ACTION...
// where ARGS are the arguments joined by single spaces ("*" matches any), #N limits
// the line to the N-th run with those arguments, and the actions run in order:
//     out:"text"  err:"text"  sleep:MS  exit:CODE  crash  hang
//     pid:FILE (writes its process id to FILE beside itself)  touch:FILE
//     cwd:FILE (writes its working directory to FILE beside itself)
//     listen:PORT (listens on 127.0.0.1:PORT until it ends; exits 1 when the port is
//     taken, as the relay does)  listen6:PORT (the same on [::1]:PORT)
//     relay:PORT (listens as listen: does, and takes in clients as the relay does: holds
//     each until it closes, logging "... TunnelServer: Client #N connected" and
//     "... disconnected" on standard output)
// Texts take the escapes \r \n \t \0 \\ \" and \xHH. Without a matching line it exits 0.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string directoryOf(const std::string &path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

void writeAll(int fd, const std::string &data)
{
    for (size_t done = 0; done < data.size();) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n <= 0)
            return;
        done += size_t(n);
    }
}

std::string unescape(const std::string &text)
{
    std::string result;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            result += text[i];
            continue;
        }
        const char c = text[++i];
        switch (c) {
        case 'r': result += '\r'; break;
        case 'n': result += '\n'; break;
        case 't': result += '\t'; break;
        case '0': result += '\0'; break;
        case 'x':
            result += char(std::strtol(text.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
            break;
        default: result += c; break;
        }
    }
    return result;
}

// Splits the action list into tokens, keeping quoted texts whole.
std::vector<std::string> tokenize(const std::string &actions)
{
    std::vector<std::string> tokens;
    std::string token;
    bool quoted = false;
    for (size_t i = 0; i < actions.size(); ++i) {
        const char c = actions[i];
        if (quoted && c == '\\' && i + 1 < actions.size()) {
            token += c;
            token += actions[++i];
        } else if (c == '"') {
            quoted = !quoted;
        } else if (c == ' ' && !quoted) {
            if (!token.empty())
                tokens.push_back(token);
            token.clear();
        } else {
            token += c;
        }
    }
    if (!token.empty())
        tokens.push_back(token);
    return tokens;
}

void writeFile(const std::string &path, const std::string &content)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    writeAll(fd, content);
    ::close(fd);
}

// Connections wait in the backlog: being listened on is all a prober sees.
int listenOn(bool ipv6, uint16_t port)
{
    const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    const int reuse = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in6 address6 {};
    address6.sin6_family = AF_INET6;
    address6.sin6_port = htons(port);
    address6.sin6_addr = in6addr_loopback;
    const int bound = ipv6 ? ::bind(fd, reinterpret_cast<sockaddr *>(&address6), sizeof address6)
                           : ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    return bound == 0 && ::listen(fd, 64) == 0 ? fd : -1;
}

void serveClients(int server)
{
    for (unsigned id = 0;; ++id) {
        const int client = ::accept(server, nullptr, nullptr);
        if (client < 0)
            continue;
        writeAll(1, "2000-01-01 00:00:00.000 INFO TunnelServer: Client #" + std::to_string(id) + " connected\n");
        std::thread([client, id] {
            char buffer[4096];
            while (::read(client, buffer, sizeof buffer) > 0) {
            }
            ::close(client);
            writeAll(1, "2000-01-01 00:00:00.000 INFO TunnelServer: Client #" + std::to_string(id)
                        + " disconnected\n");
        }).detach();
    }
}

int run(const std::string &directory, const std::vector<std::string> &actions)
{
    for (const std::string &action : actions) {
        if (action.rfind("out:", 0) == 0) {
            writeAll(1, unescape(action.substr(4)));
        } else if (action.rfind("err:", 0) == 0) {
            writeAll(2, unescape(action.substr(4)));
        } else if (action.rfind("sleep:", 0) == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(action.c_str() + 6)));
        } else if (action.rfind("exit:", 0) == 0) {
            return std::atoi(action.c_str() + 5);
        } else if (action.rfind("pid:", 0) == 0) {
            writeFile(directory + "/" + action.substr(4), std::to_string(::getpid()));
        } else if (action.rfind("cwd:", 0) == 0) {
            char cwd[4096] = {};
            writeFile(directory + "/" + action.substr(4), ::getcwd(cwd, sizeof cwd) ? cwd : "");
        } else if (action.rfind("touch:", 0) == 0) {
            writeFile(directory + "/" + action.substr(6), std::string());
        } else if (action == "crash") {
            const rlimit noCore { 0, 0 };
            ::setrlimit(RLIMIT_CORE, &noCore);
            std::signal(SIGSEGV, SIG_DFL);
            std::raise(SIGSEGV);
        } else if (action.rfind("listen:", 0) == 0 || action.rfind("listen6:", 0) == 0
                   || action.rfind("relay:", 0) == 0) {
            const bool ipv6 = action.rfind("listen6:", 0) == 0;
            const std::string port = action.substr(action.find(':') + 1);
            const int server = listenOn(ipv6, uint16_t(std::atoi(port.c_str())));
            if (server < 0) {
                writeAll(2, "cannot listen on " + port + "\n");
                return 1;
            }
            if (action[0] == 'r')
                std::thread(serveClients, server).detach();
        } else if (action == "hang") {
            for (;;)
                ::pause();
        }
    }
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    const std::string directory = directoryOf(argv[0]);
    std::string args;
    for (int i = 1; i < argc; ++i)
        args += (i > 1 ? " " : "") + std::string(argv[i]);

    // Which run of this command line is this one? Count earlier log lines.
    std::string logLine;
    for (int i = 1; i < argc; ++i)
        logLine += (i > 1 ? "\t" : "") + std::string(argv[i]);
    int runNumber = 1;
    {
        std::ifstream log(directory + "/fakeadb.log");
        for (std::string line; std::getline(log, line);)
            runNumber += line == logLine;
    }
    const int logFd = ::open((directory + "/fakeadb.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    writeAll(logFd, logLine + "\n");
    ::close(logFd);

    std::ifstream conf(directory + "/fakeadb.conf");
    std::optional<std::vector<std::string>> exact, general, any;
    for (std::string line; std::getline(conf, line);) {
        const auto separator = line.find(" = ");
        if (separator == std::string::npos)
            continue;
        std::string key = line.substr(0, separator);
        const auto actions = tokenize(line.substr(separator + 3));
        const auto hash = key.rfind(" #");
        if (hash != std::string::npos) {
            if (!exact && key.substr(0, hash) == args && std::atoi(key.c_str() + hash + 2) == runNumber)
                exact = actions;
        } else if (!general && key == args) {
            general = actions;
        } else if (!any && key == "*") {
            any = actions;
        }
    }
    return run(directory, exact ? *exact : general ? *general : any.value_or(std::vector<std::string>()));
}
