// Stand-in for the gnirehtet relay on machines where the real one cannot be had.
// It keeps the relay's command line and port: "PROGRAM relay" listens on
// 127.0.0.1:31416 and echoes whatever a connection sends. It routes no traffic.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

const unsigned short relayPort = 31416;

void echo(int client)
{
    char buffer[16384];
    for (;;) {
        const ssize_t received = ::recv(client, buffer, sizeof buffer, 0);
        if (received <= 0)
            break;
        for (ssize_t sent = 0; sent < received;) {
            const ssize_t n = ::send(client, buffer + sent, size_t(received - sent), 0);
            if (n <= 0) {
                ::close(client);
                return;
            }
            sent += n;
        }
    }
    ::close(client);
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 2 || std::strcmp(argv[1], "relay") != 0) {
        std::fprintf(stderr, "usage: %s relay\n", argv[0]);
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);

    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(relayPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (server < 0 || ::bind(server, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
            || ::listen(server, 16) != 0) {
        std::fprintf(stderr, "relay: cannot listen on 127.0.0.1:%u: %s\n", relayPort, std::strerror(errno));
        return 1;
    }
    std::printf("relay: listening on 127.0.0.1:%u (stand-in: echoes, routes nothing)\n", relayPort);
    std::fflush(stdout);

    for (;;) {
        const int client = ::accept(server, nullptr, nullptr);
        if (client < 0)
            continue;
        std::printf("relay: client connected\n");
        std::fflush(stdout);
        std::thread(echo, client).detach();
    }
}
