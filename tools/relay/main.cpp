// Stand-in for the gnirehtet relay on machines where the real one cannot be had.
// It keeps the relay's command line and port: "PROGRAM relay" listens on
// 127.0.0.1:31416 and echoes whatever a connection sends. It routes no traffic.
// Like the relay, it logs each client that comes and goes on standard output; on Windows
// that is in text mode, so its lines end in CR LF there.

#include <cerrno>
#include <chrono>
#include <ctime>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#ifdef _WIN32
#include <winsock2.h>

namespace {
using Socket = SOCKET;
// SO_REUSEADDR on Windows would let a second relay take over the port; this keeps it ours alone.
const int exclusiveAddressOption = SO_EXCLUSIVEADDRUSE;
bool isSocket(Socket socket) { return socket != INVALID_SOCKET; }
void closeSocket(Socket socket) { ::closesocket(socket); }
bool startSockets() { WSADATA data; return ::WSAStartup(MAKEWORD(2, 2), &data) == 0; }
void localTime(std::time_t seconds, std::tm *local) { ::localtime_s(local, &seconds); }
std::string socketError()
{
    const int code = ::WSAGetLastError();
    char text[256] = "";
    ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                     DWORD(code), 0, text, sizeof text, nullptr);
    std::string message(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' '))
        message.pop_back();
    const std::string number = "Winsock error " + std::to_string(code);
    return message.empty() ? number : message + " (" + number + ")";
}
} // namespace
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
using Socket = int;
const int exclusiveAddressOption = SO_REUSEADDR;
bool isSocket(Socket socket) { return socket >= 0; }
void closeSocket(Socket socket) { ::close(socket); }
bool startSockets() { std::signal(SIGPIPE, SIG_IGN); return true; }
void localTime(std::time_t seconds, std::tm *local) { ::localtime_r(&seconds, local); }
std::string socketError() { return std::strerror(errno); }
} // namespace
#endif

namespace {

const unsigned short relayPort = 31416;

// Marks the file as a stand-in: the release command refuses every tool that carries this text.
__attribute__((used)) const char standinMarker[] = "TERNIL-STAND-IN: for checking only, never ship";

// The relay's log line: "2017-05-02 12:34:56.789 INFO TunnelServer: Client #0 connected".
void logClient(unsigned id, const char *change)
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const long long millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local {};
    localTime(seconds, &local);
    char stamp[32] = "";
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    // One call a line, so that lines of two threads never mix.
    std::printf("%s.%03lld INFO TunnelServer: Client #%u %s\n", stamp, millis, id, change);
    std::fflush(stdout);
}

void echo(Socket client, unsigned id)
{
    char buffer[16384];
    for (;;) {
        const ssize_t received = ::recv(client, buffer, sizeof buffer, 0);
        if (received <= 0)
            break;
        ssize_t sent = 0;
        while (sent < received) {
            const ssize_t n = ::send(client, buffer + sent, size_t(received - sent), 0);
            if (n <= 0)
                break;
            sent += n;
        }
        if (sent < received)
            break;
    }
    closeSocket(client);
    logClient(id, "disconnected");
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 2 || std::strcmp(argv[1], "relay") != 0) {
        std::fprintf(stderr, "usage: %s relay\n", argv[0]);
        return 2;
    }
    const bool started = startSockets();
    const Socket server = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(server, SOL_SOCKET, exclusiveAddressOption, reinterpret_cast<const char *>(&one), sizeof one);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(relayPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!started || !isSocket(server) || ::bind(server, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
            || ::listen(server, 16) != 0) {
        std::fprintf(stderr, "relay: cannot listen on 127.0.0.1:%u: %s\n", relayPort, socketError().c_str());
        return 1;
    }
    std::printf("relay: listening on 127.0.0.1:%u (stand-in: echoes, routes nothing)\n", relayPort);
    std::fflush(stdout);

    unsigned nextId = 0;
    for (;;) {
        const Socket client = ::accept(server, nullptr, nullptr);
        if (!isSocket(client))
            continue;
        logClient(nextId, "connected");
        std::thread(echo, client, nextId++).detach();
    }
}
