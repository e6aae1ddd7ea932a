/*
 * Turns error codes and socket addresses into text for messages, and gives OpenSSL a socket BIO
 * that raises no SIGPIPE. The BIO's method table is built once and shared by every BIO made here.
 * OpenSSL calls the functions in it, which take the descriptor from the BIO's data pointer and
 * mark a call that would block or was interrupted as one to retry.
 */
#include "net/SocketUtil.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

#include <openssl/err.h>

#include "PosixCalls.h"

namespace linkwell::detail {

std::string ErrnoText(int Error) {
    return posix::ErrorText(Error);
}

// Empties the calling thread's OpenSSL error queue, oldest entry first, so a second call in a row
// returns an empty text.
std::string OpenSSLErrorText() {
    std::string Result;
    while (unsigned long Code = ERR_get_error()) {
        char Buffer[256];
        ERR_error_string_n(Code, Buffer, sizeof Buffer);
        // The text is "error:code:library:function:reason"; the reason is what a reader needs,
        // the rest stays for whoever searches for the code.
        if (!Result.empty())
            Result += "; ";
        const char* Reason = ERR_reason_error_string(Code);
        Result += Reason ? Reason : Buffer;
    }
    return Result;
}

std::string AddressText(const sockaddr* Address) {
    // Starts zeroed, so an address of another family gives an empty text.
    char Buffer[INET6_ADDRSTRLEN] = {};
    if (Address->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(Address)->sin_addr, Buffer, sizeof Buffer);
    } else if (Address->sa_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(Address)->sin6_addr, Buffer, sizeof Buffer);
    }
    return Buffer;
}

std::string HostPortText(const std::string& Host, unsigned Port) {
    // A colon marks an IPv6 literal, which needs brackets to set its port apart: "::1" and 443
    // give "[::1]:443".
    if (Host.find(':') != std::string::npos)
        return "[" + Host + "]:" + std::to_string(Port);
    return Host + ":" + std::to_string(Port);
}

namespace {

int BioSocket(BIO* Bio) {
    return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(Bio)));
}

int NoSignalWrite(BIO* Bio, const char* Data, int Count) {
    // A retry flag left from an earlier call would make OpenSSL take a real failure for a passing
    // one.
    BIO_clear_retry_flags(Bio);
    const ssize_t Sent = posix::SendNoSignal(BioSocket(Bio), Data, static_cast<size_t>(Count));
    if (Sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        BIO_set_retry_write(Bio);
    return static_cast<int>(Sent);
}

int NoSignalRead(BIO* Bio, char* Data, int Count) {
    BIO_clear_retry_flags(Bio);
    const ssize_t Received = ::recv(BioSocket(Bio), Data, static_cast<size_t>(Count), 0);
    if (Received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        BIO_set_retry_read(Bio);
    return static_cast<int>(Received);
}

int NoSignalPuts(BIO* Bio, const char* Text) {
    return NoSignalWrite(Bio, Text, static_cast<int>(std::strlen(Text)));
}

long NoSignalCtrl(BIO* Bio, int Command, long, void* Pointer) {
    switch (Command) {
    case BIO_C_GET_FD:
        if (Pointer)
            *static_cast<int*>(Pointer) = BioSocket(Bio);
        return BioSocket(Bio);
    // Nothing is buffered here, so a flush has succeeded at once; a 0 would count as a failed
    // flush during the handshake.
    case BIO_CTRL_FLUSH:
        return 1;
    default:
        return 0;
    }
}

BIO_METHOD* NoSignalMethod() {
    // Built on first use, under the language's guarantee that one thread runs the initialiser
    // while others wait.
    static BIO_METHOD* Method = [] {
        BIO_METHOD* Made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "linkwell socket");
        BIO_meth_set_write(Made, NoSignalWrite);
        BIO_meth_set_read(Made, NoSignalRead);
        BIO_meth_set_puts(Made, NoSignalPuts);
        BIO_meth_set_ctrl(Made, NoSignalCtrl);
        return Made;
    }();
    return Method;
}

} // namespace

BIO* NewNoSignalSocketBio(int Fd) {
    // The stock socket BIO writes with write(2), which raises SIGPIPE on a reset connection; this
    // one keeps the descriptor in its data pointer and uses send/recv.
    BIO* Bio = BIO_new(NoSignalMethod());
    if (!Bio)
        return nullptr;
    // The table has no destroy function, so freeing the BIO leaves the descriptor open for its
    // owner to close.
    BIO_set_data(Bio, reinterpret_cast<void*>(static_cast<intptr_t>(Fd)));
    // OpenSSL refuses to read or write through a BIO not marked as initialised.
    BIO_set_init(Bio, 1);
    return Bio;
}

} // namespace linkwell::detail
