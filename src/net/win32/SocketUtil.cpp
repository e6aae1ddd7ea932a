// The helpers of net/SocketUtil.h and the start of Winsock, for Windows.

#include "net/SocketUtil.h"

#include <mutex>

#include "linkwell/platform/Errors.h"
#include "net/NativeSocket.h"

namespace linkwell::detail {

void StartNetworking() {
    // Winsock counts its starts; one for the life of the process is all the library needs, and it
    // is never undone, so that sockets closed by destructors at exit still find it running.
    static std::once_flag Once;
    static int Result = 0;
    std::call_once(Once, [] {
        WSADATA Data{};
        Result = ::WSAStartup(MAKEWORD(2, 2), &Data);
    });
    if (Result != 0)
        throw ESocketError("Cannot start Winsock: " + ErrnoText(Result));
}

namespace {

// The texts the POSIX build gives (glibc's strerror and gai_strerror) for the conditions a
// connection meets, so that a message reads the same on every system.
const char* PosixText(int Error) {
    switch (Error) {
    case WSAECONNREFUSED:
        return "Connection refused";
    case WSAECONNRESET:
        return "Connection reset by peer";
    case WSAECONNABORTED:
        return "Software caused connection abort";
    case WSAETIMEDOUT:
        return "Connection timed out";
    case WSAEHOSTUNREACH:
        return "No route to host";
    case WSAENETUNREACH:
        return "Network is unreachable";
    case WSAENETDOWN:
        return "Network is down";
    case WSAENETRESET:
        return "Network dropped connection on reset";
    case WSAEADDRNOTAVAIL:
        return "Cannot assign requested address";
    case WSAEADDRINUSE:
        return "Address already in use";
    case WSAEAFNOSUPPORT:
        return "Address family not supported by protocol";
    case WSAEPROTONOSUPPORT:
        return "Protocol not supported";
    case WSAENOTCONN:
        return "Transport endpoint is not connected";
    case WSAESHUTDOWN:
        return "Cannot send after transport endpoint shutdown";
    case WSAEMFILE:
        return "Too many open files";
    case WSAENOBUFS:
        return "No buffer space available";
    case WSAEINVAL:
        return "Invalid argument";
    case WSAENOTSOCK:
        return "Socket operation on non-socket";
    case WSAEACCES:
        return "Permission denied";
    case WSAEWOULDBLOCK:
        return "Resource temporarily unavailable";
    // The resolver's codes (EAI_* are these on Windows).
    case WSAHOST_NOT_FOUND:
        return "Name or service not known";
    case WSATRY_AGAIN:
        return "Temporary failure in name resolution";
    case WSANO_RECOVERY:
        return "Non-recoverable failure in name resolution";
    case WSANO_DATA:
        return "No address associated with hostname";
    case WSATYPE_NOT_FOUND:
        return "Servname not supported for ai_socktype";
    case WSA_NOT_ENOUGH_MEMORY:
        return "Memory allocation failure";
    default:
        return nullptr;
    }
}

} // namespace

std::string ErrnoText(int Error) {
    if (const char* Text = PosixText(Error))
        return Text;
    char* Text = nullptr;
    const DWORD Length =
        ::FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, static_cast<DWORD>(Error), MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT),
                         reinterpret_cast<char*>(&Text), 0, nullptr);
    std::string Result = Text && Length > 0 ? std::string(Text, Length) : std::string();
    if (Text)
        ::LocalFree(Text);
    while (!Result.empty() &&
           (Result.back() == '\n' || Result.back() == '\r' || Result.back() == ' ' || Result.back() == '.'))
        Result.pop_back();
    return Result.empty() ? "error " + std::to_string(Error) : Result + " (error " + std::to_string(Error) + ")";
}

std::string AddressText(const sockaddr* Address) {
    char Buffer[INET6_ADDRSTRLEN] = {};
    if (Address->sa_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(Address)->sin_addr, Buffer, sizeof Buffer);
    } else if (Address->sa_family == AF_INET6) {
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(Address)->sin6_addr, Buffer, sizeof Buffer);
    }
    return Buffer;
}

std::string HostPortText(const std::string& Host, unsigned Port) {
    if (Host.find(':') != std::string::npos)
        return "[" + Host + "]:" + std::to_string(Port);
    return Host + ":" + std::to_string(Port);
}

} // namespace linkwell::detail
