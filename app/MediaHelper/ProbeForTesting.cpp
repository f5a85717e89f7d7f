#include "MediaHelper/ProbeForTesting.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace cobaltmere::app::media {

std::string probeConfinement() {
    nlohmann::json report;
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    report["socket"] = socket >= 0 ? 0 : errno;
    if (socket >= 0) ::close(socket);

    // In a child, so that an execve that is let through replaces the child, not the helper.
    int failure[2];
    int execveResult = -1;
    if (::pipe2(failure, O_CLOEXEC) == 0) {
        const pid_t child = ::fork();
        if (child == 0) {
            char* const arguments[] = {const_cast<char*>("/bin/true"), nullptr};
            char* const environment[] = {nullptr};
            ::execve("/bin/true", arguments, environment);
            const int code = errno;
            if (::write(failure[1], &code, sizeof code) < 0) ::_exit(1);
            ::_exit(0);
        }
        ::close(failure[1]);
        int code = 0;
        // Closed without a word when the program ran: the execve succeeded.
        execveResult = ::read(failure[0], &code, sizeof code) == sizeof code ? code : 0;
        ::close(failure[0]);
        if (child > 0) ::waitpid(child, nullptr, 0);
    }
    report["execve"] = execveResult;

    nlohmann::json names = nlohmann::json::array();
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text(*entry);
        names.push_back(text.substr(0, text.find('=')));
    }
    report["environment"] = names;
    return report.dump();
}

}  // namespace cobaltmere::app::media
