// Holds a loopback TCP port the way other programs on a shop's PC do:
//     portholder silent PORT          listens and never answers (connections wait in the backlog)
//     portholder reset PORT           takes every connection, reads its request and resets it
//     portholder adb VERSION PORT [BEHIND ADB]
//                                     an adb server of another version: answers host:version,
//                                     ends its hold on host:kill and, like the other software's
//                                     own client, takes the port back about every FIGHT_MS (300)
//                                     by killing whichever server holds it then. With BEHIND, the
//                                     real adb server on port BEHIND serves every other request
//                                     (the connection is passed through), and a copy named adb
//                                     plays that software's client too: see below.
// It prints "listening" each time it has the port and "killed" at each host:kill.
//
// The other software's client: with "adb.behind" beside it (written by the server mode),
// any other command line is that of an adb client of VERSION. "version" is answered as
// such a client answers it; everything else runs the real client ADB against the server
// behind (ANDROID_ADB_SERVER_PORT=BEHIND), which then never sees a server of another version.
// "adb.slow" and "adb.failures" beside it make its "version" slow or failing.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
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

// The real server behind, that serves what this one does not answer itself; 0: none.
uint16_t behind = 0;

// The folder of this program's own file.
std::string ownFolder()
{
    char path[PATH_MAX] = {};
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    std::string folder(path, length > 0 ? size_t(length) : 0);
    return folder.substr(0, folder.rfind('/'));
}

// Hands the request on to the server behind and passes the connection through both ways.
void passThrough(int client, std::string request)
{
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback();
    address.sin_port = htons(behind);
    if (::connect(server, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0) {
        sendRequest(server, request);
        pollfd ends[2] = { { client, POLLIN, 0 }, { server, POLLIN, 0 } };
        char buffer[16384];
        for (bool open = true; open && ::poll(ends, 2, -1) > 0;) {
            for (int i = 0; i < 2 && open; ++i) {
                if (ends[i].revents == 0)
                    continue;
                const ssize_t n = ::recv(ends[i].fd, buffer, sizeof buffer, 0);
                open = n > 0 && ::send(ends[1 - i].fd, buffer, size_t(n), MSG_NOSIGNAL) == n;
            }
        }
    }
    ::close(server);
    ::close(client);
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
            std::printf("killed\n");
            std::fflush(stdout);
            sendText(client, "OKAY");
            ::close(client);
            ::close(listener);
            return;
        } else if (behind && !request.empty()) {
            std::thread(passThrough, client, request).detach();
            continue;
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
    if (mode == "adb" && (argc == 4 || argc == 6)) {
        const int version = std::atoi(argv[2]);
        port = uint16_t(std::atoi(argv[3]));
        if (argc == 6) {
            behind = uint16_t(std::atoi(argv[4]));
            std::ofstream(ownFolder() + "/adb.behind") << behind << ' ' << version << ' ' << argv[5] << '\n';
        }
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
    // The other software's client.
    int behindPort = 0;
    int version = 0;
    std::string realAdb;
    if (argc > 1 && std::ifstream(ownFolder() + "/adb.behind") >> behindPort >> version >> realAdb) {
        if (argc == 2 && std::string(argv[1]) == "version") {
            // A file that a scanner holds: "adb.slow" beside it gives each answer's delay in
            // milliseconds, "adb.failures" how many of the next answers fail.
            int slowMs = 0;
            if (std::ifstream(ownFolder() + "/adb.slow") >> slowMs)
                std::this_thread::sleep_for(std::chrono::milliseconds(slowMs));
            int failures = 0;
            if (std::ifstream(ownFolder() + "/adb.failures") >> failures && failures > 0) {
                std::ofstream(ownFolder() + "/adb.failures") << failures - 1 << '\n';
                return 1;
            }
            std::printf("Android Debug Bridge version 1.0.%d\nVersion standin\nInstalled as %s/adb\n", version,
                        ownFolder().c_str());
            return 0;
        }
        ::setenv("ANDROID_ADB_SERVER_PORT", std::to_string(behindPort).c_str(), 1);
        argv[0] = &realAdb[0];
        ::execv(realAdb.c_str(), argv);
        std::perror(realAdb.c_str());
        return 1;
    }
    std::fprintf(stderr, "usage: %s silent|reset PORT | adb VERSION PORT [BEHIND ADB] | ADB-COMMAND...\n", argv[0]);
    return 2;
}
