// Holds a loopback TCP port the way other programs on a shop's PC do:
//     portholder silent PORT          listens and never answers (connections wait in the backlog)
//     portholder reset PORT           takes every connection, reads its request and resets it
//     portholder adb VERSION PORT     an adb server of another version: answers host:version,
//                                     ends its hold on host:kill and, like the other software's
//                                     own client, takes the port back about every FIGHT_MS (300)
//                                     by killing whichever server holds it then
// It prints "listening" each time it has the port.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

uint16_t port = 0;

sockaddr_in loopback()
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

int listenOnce()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int reuse = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    const sockaddr_in address = loopback();
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0) {
        ::close(fd);
        return -1;
    }
    std::printf("listening\n");
    std::fflush(stdout);
    return fd;
}

bool readAll(int fd, char *data, size_t size)
{
    for (size_t done = 0; done < size;) {
        const ssize_t n = ::recv(fd, data + done, size - done, 0);
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

void sendText(int fd, const std::string &text)
{
    ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
}

std::string hex4(size_t value)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04zx", value);
    return text;
}

// One smart-socket request: four hex digits of length, then the request.
std::string readRequest(int fd)
{
    char length[5] = {};
    if (!readAll(fd, length, 4))
        return {};
    std::string request(std::strtoul(length, nullptr, 16), '\0');
    return readAll(fd, &request[0], request.size()) ? request : std::string();
}

void sendRequest(int fd, const std::string &request)
{
    sendText(fd, hex4(request.size()) + request);
}

// Asks whoever holds the port for its version; kills it when it is not ours.
void killOtherServer(int version)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in address = loopback();
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0) {
        sendRequest(fd, "host:version");
        char reply[12] = {};
        const bool answered = readAll(fd, reply, 12) && std::memcmp(reply, "OKAY", 4) == 0;
        ::close(fd);
        if (answered && std::strtol(std::string(reply + 8, 4).c_str(), nullptr, 16) != version) {
            const int killer = ::socket(AF_INET, SOCK_STREAM, 0);
            if (::connect(killer, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0) {
                sendRequest(killer, "host:kill");
                char okay[4];
                readAll(killer, okay, 4);
            }
            ::close(killer);
        }
    } else {
        ::close(fd);
    }
}

// Serves until told host:kill; returns then, having closed the port.
void serveAdb(int listener, int version)
{
    for (;;) {
        const int client = ::accept(listener, nullptr, nullptr);
        if (client < 0)
            continue;
        const std::string request = readRequest(client);
        if (request == "host:version") {
            sendText(client, "OKAY" + hex4(4) + hex4(size_t(version)));
        } else if (request == "host:kill") {
            sendText(client, "OKAY");
            ::close(client);
            ::close(listener);
            return;
        } else if (request.rfind("host:devices", 0) == 0) {
            sendText(client, "OKAY" + hex4(0));
        } else {
            const std::string message = "no devices/emulators found";
            sendText(client, "FAIL" + hex4(message.size()) + message);
        }
        ::close(client);
    }
}

} // namespace

int main(int argc, char *argv[])
{
    std::signal(SIGPIPE, SIG_IGN);
    const std::string mode = argc > 2 ? argv[1] : "";
    if ((mode == "silent" || mode == "reset") && argc == 3) {
        port = uint16_t(std::atoi(argv[2]));
        const int listener = listenOnce();
        if (listener < 0)
            return 1;
        for (;;) {
            if (mode == "silent") {
                ::pause();
                continue;
            }
            const int client = ::accept(listener, nullptr, nullptr);
            // The request is read first, so the reset meets the client waiting for its answer.
            readRequest(client);
            const linger reset { 1, 0 };
            ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            ::close(client);
        }
    }
    if (mode == "adb" && argc == 4) {
        const int version = std::atoi(argv[2]);
        port = uint16_t(std::atoi(argv[3]));
        const char *fight = std::getenv("FIGHT_MS");
        const int pause = fight ? std::atoi(fight) : 300;
        for (;;) {
            int listener = listenOnce();
            while (listener < 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(pause));
                killOtherServer(version);
                listener = listenOnce();
            }
            serveAdb(listener, version);
            std::this_thread::sleep_for(std::chrono::milliseconds(pause));
        }
    }
    std::fprintf(stderr, "usage: %s silent|reset PORT | adb VERSION PORT\n", argv[0]);
    return 2;
}
