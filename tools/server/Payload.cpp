/*
 * Counts payload bytes against the caps and stores them in memory or in an unlinked spool file. A
 * caller asks the ledger's Problem first, then makes a reservation, which counts the bytes, and
 * moves it into a store. Writer and readers share one body holding the bytes or descriptor, the
 * size and the reservation, so the space and the count are given back together when the last of
 * them goes. Bytes become visible to readers only when Write raises the shared size.
 */
#include "server/Payload.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "PosixCalls.h"
#include "linkwell/platform/Errors.h"

namespace linkwell::server {

// Compares with the room left rather than adding, so a large Bytes cannot overflow the sum.
// Filling a cap exactly is allowed: with a cap of 100 and 60 held, 40 more pass and 41 do not.
// This only answers; nothing is set aside.
std::string TPayloadLedger::Problem(const std::string& Login, int64_t Bytes) const {
    int64_t Mine = HeldBy(Login);
    if (Bytes > FPerLogin - Mine) {
        return std::to_string(Bytes) + " more bytes would pass the " + std::to_string(FPerLogin) +
               " bytes held for one login (" + std::to_string(Mine) + " held)";
    }
    if (Bytes > FTotal - FHeld) {
        return std::to_string(Bytes) + " more bytes would pass the " + std::to_string(FTotal) + " bytes held in all (" +
               std::to_string(FHeld) + " held)";
    }
    return {};
}

// Uses find rather than operator[], so asking about a login does not create an entry for it.
int64_t TPayloadLedger::HeldBy(const std::string& Login) const {
    auto It = FByLogin.find(Login);
    return It == FByLogin.end() ? 0 : It->second;
}

void TPayloadLedger::Add(const std::string& Login, int64_t Bytes) {
    FByLogin[Login] += Bytes;
    FHeld += Bytes;
}

// Erases a login's entry once nothing is left, so the map does not grow with every login ever
// seen.
void TPayloadLedger::Remove(const std::string& Login, int64_t Bytes) {
    auto It = FByLogin.find(Login);
    if (It != FByLogin.end()) {
        It->second -= Bytes;
        if (It->second <= 0) {
            FByLogin.erase(It);
        }
    }
    FHeld -= Bytes;
}

// Counts the bytes without looking at the caps; Problem has to be asked beforehand.
TPayloadReservation::TPayloadReservation(TPayloadLedger& Ledger, std::string Login, int64_t Bytes)
    : FLedger(&Ledger), FLogin(std::move(Login)), FBytes(Bytes) {
    FLedger->Add(FLogin, FBytes);
}

TPayloadReservation::~TPayloadReservation() {
    Release();
}

// Taking the ledger pointer from Other is what keeps the bytes from being given back twice, since
// Release does nothing without one.
TPayloadReservation::TPayloadReservation(TPayloadReservation&& Other) noexcept
    : FLedger(std::exchange(Other.FLedger, nullptr)), FLogin(std::move(Other.FLogin)),
      FBytes(std::exchange(Other.FBytes, 0)), FSpooled(std::exchange(Other.FSpooled, false)) {}

TPayloadReservation& TPayloadReservation::operator=(TPayloadReservation&& Other) noexcept {
    if (this != &Other) {
        // Gives back the old bytes while FLogin and FBytes still describe them; the test for
        // self-assignment keeps a reservation from releasing itself.
        Release();
        FLedger = std::exchange(Other.FLedger, nullptr);
        FLogin = std::move(Other.FLogin);
        FBytes = std::exchange(Other.FBytes, 0);
        FSpooled = std::exchange(Other.FSpooled, false);
    }
    return *this;
}

void TPayloadReservation::Release() noexcept {
    if (FLedger != nullptr) {
        FLedger->Remove(FLogin, FBytes);
        if (FSpooled) {
            FLedger->FSpooled -= FBytes;
            FSpooled = false;
        }
        // Makes a second call harmless, as when the destructor runs after a move.
        FLedger = nullptr;
    }
}

void TPayloadReservation::MarkSpooled() {
    // Counts once however often it is called, and Release subtracts the same amount once.
    if (FLedger != nullptr && !FSpooled) {
        FLedger->FSpooled += FBytes;
        FSpooled = true;
    }
}

namespace {

std::string SpoolDirectory(const std::string& Directory) {
    if (!Directory.empty()) {
        return Directory;
    }
    const char* Temp = std::getenv("TMPDIR");
    return Temp != nullptr && *Temp != '\0' ? Temp : "/tmp";
}

} // namespace

// Runs before the members are destroyed, so the file is closed, and its disk space freed, before
// the reservation lowers the ledger's count.
TPayloadStore::TBody::~TBody() {
    if (File >= 0) {
        ::close(File);
    }
}

TPayloadStore::TPayloadStore(TPayloadReservation Reservation, bool Spool, const std::string& Directory)
    : FBody(std::make_shared<TBody>()) {
    FBody->Reservation = std::move(Reservation);
    if (!Spool) {
        // A negative count would turn into a huge size_t, so it is raised to 0.
        FBody->Bytes.reserve(static_cast<std::size_t>(std::max<int64_t>(FBody->Reservation.Bytes(), 0)));
        return;
    }
    // The file is made with O_EXCL and mode 0600 under a name of its own making; it is unlinked at
    // once, so only this descriptor reaches it and closing it frees the space.
    const std::string Path = SpoolDirectory(Directory) + "/linkwell-spool-XXXXXX";
    // A copy is passed to be filled in, while Path keeps the pattern for the error message.
    std::string Name = Path;
    FBody->File = posix::MakeTempFile(Name);
    if (FBody->File < 0) {
        // Saved at once, because building the message may change errno.
        int Error = errno;
        throw EFCreateError("Cannot create file \"" + Path + "\". " + std::strerror(Error));
    }
    ::unlink(Name.c_str());
    // Marked only once the file exists, so a failed creation never counts as spooled; the
    // exception drops the body and with it the reservation.
    FBody->Reservation.MarkSpooled();
}

// The position stays at 0, so the bytes can be read at once; appending needs a Seek to the end
// first.
TPayloadStore::TPayloadStore(TByteVector Bytes, TPayloadReservation Reservation) : FBody(std::make_shared<TBody>()) {
    FBody->Reservation = std::move(Reservation);
    FBody->Bytes = std::move(Bytes);
    FBody->Size = static_cast<int64_t>(FBody->Bytes.size());
}

TPayloadStore::~TPayloadStore() {
    // The writer going short of the expected size: the upload ended without its last bytes.
    if (FWriter && FBody->Size < Total()) {
        // Without Expect(), Total() equals the size and this is never reached. Readers have
        // FWriter false, so their end marks nothing.
        FBody->Broken = true;
    }
}

// Being const, a reader is read through AppendTo with explicit offsets, since Read and Seek move
// the position.
std::shared_ptr<const TPayloadStore> TPayloadStore::Reader() const {
    return std::shared_ptr<const TPayloadStore>(new TPayloadStore(FBody));
}

// A position past the end is accepted: Read returns 0 there and Write refuses it.
void TPayloadStore::Seek(int64_t Offset) {
    if (Offset < 0) {
        throw EReadError("Seek to " + std::to_string(Offset) + " in a payload");
    }
    FPosition = Offset;
}

std::size_t TPayloadStore::Read(void* Buffer, std::size_t Count) {
    std::size_t Available = FPosition >= Size() ? 0 : static_cast<std::size_t>(Size() - FPosition);
    // Cut to what is there, because AppendTo gives all of Count or nothing: at position 7 of 10
    // bytes, a request for 8 reads 3. A failed file read also returns 0 and leaves the position
    // alone.
    Count = std::min(Count, Available);
    std::string Bytes;
    if (Count == 0 || !AppendTo(Bytes, FPosition, Count)) {
        return 0;
    }
    std::memcpy(Buffer, Bytes.data(), Bytes.size());
    FPosition += static_cast<int64_t>(Bytes.size());
    return Bytes.size();
}

void TPayloadStore::Write(const void* Buffer, std::size_t Count) {
    TBody& Body = *FBody;
    if (!FWriter || FPosition != Body.Size) {
        throw EWriteError("A payload is written only at its end (" + std::to_string(Body.Size) + "), not at " +
                          std::to_string(FPosition));
    }
    const auto* Bytes = static_cast<const char*>(Buffer);
    if (Body.File < 0) {
        Body.Bytes.insert(Body.Bytes.end(), Bytes, Bytes + Count);
    } else {
        // pwrite may take only part of the bytes, so the loop goes on from Done; an interrupted
        // call is simply repeated.
        for (std::size_t Done = 0; Done < Count;) {
            ssize_t Wrote = ::pwrite(Body.File, Bytes + Done, Count - Done, Body.Size + static_cast<int64_t>(Done));
            if (Wrote < 0 && errno == EINTR) {
                continue;
            }
            if (Wrote <= 0) {
                // A result of 0 sets no errno, so it is reported as a full disk.
                int Error = Wrote < 0 ? errno : ENOSPC;
                throw EWriteError("Cannot write the spool file: " + std::string(std::strerror(Error)));
            }
            Done += static_cast<std::size_t>(Wrote);
        }
    }
    // Raised only after every byte is stored. If the file refuses midway, the size stays as it was
    // and readers never see the partial piece.
    Body.Size += static_cast<int64_t>(Count);
    FPosition = Body.Size;
}

bool TPayloadStore::AppendTo(std::string& Out, int64_t Offset, std::size_t Count) const {
    const TBody& Body = *FBody;
    // The offset is checked first, so the subtraction cannot go negative. Reading 0 bytes exactly
    // at the end succeeds.
    if (Offset < 0 || Offset > Body.Size || static_cast<int64_t>(Count) > Body.Size - Offset) {
        return false;
    }
    if (Body.File < 0) {
        Out.append(reinterpret_cast<const char*>(Body.Bytes.data()) + Offset, Count);
        return true;
    }
    std::size_t Start = Out.size();
    Out.resize(Start + Count);
    for (std::size_t Done = 0; Done < Count;) {
        // pread takes its own offset and leaves the descriptor's alone, so several readers and the
        // writer can share one file.
        ssize_t Got = ::pread(Body.File, Out.data() + Start + Done, Count - Done, Offset + static_cast<int64_t>(Done));
        if (Got < 0 && errno == EINTR) {
            continue;
        }
        // An error, or a file shorter than the recorded size; Out is cut back to what it held
        // before the call.
        if (Got <= 0) {
            Out.resize(Start);
            return false;
        }
        Done += static_cast<std::size_t>(Got);
    }
    return true;
}

} // namespace linkwell::server
