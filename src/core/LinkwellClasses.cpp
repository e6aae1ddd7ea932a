#include "linkwell/core/LinkwellClasses.h"

#include <string>
#include <typeinfo>
#include <utility>

#include "linkwell/platform/Errors.h"
#include "linkwell/platform/Random.h"

namespace linkwell {

namespace {

constexpr std::size_t CopyChunkSize = 1048576; // payload copies move at most 1 MiB at a time

// The largest value a transfer or command ID draw may take, plus one.
constexpr int64_t IDRange = 2147483647;

[[noreturn]] void RaiseIndexOutOfRange(int32_t Index, int32_t Count) {
    throw EArgumentOutOfRangeException("Argument out of range: index " + std::to_string(Index) +
                                       " is outside a list of " + std::to_string(Count) + " items");
}

// Copies the upload fields that the send list carries over, in the order they are set on a copy;
// Copy's Data must already be positioned.
void CopyUploadFields(const TMessageBinary& Item, TMessageBinary& Copy) {
    Copy.FileName = Item.FileName;
    Copy.DataType = Item.DataType;
    Copy.ID = Item.ID;
    Copy.Arguments = Item.Arguments;
    // Both time stamps start afresh on the copy instead of being taken from Item, so time spent
    // before queueing does not count against it.
    Copy.LastTouchTime = Now();
    Copy.TouchedAt = std::chrono::steady_clock::now();
    Copy.TotalSize = Copy.Data->Size();
    Copy.RequestSent = Item.RequestSent;
    Copy.DoTransfer = Item.DoTransfer;
    Copy.TransferType = Item.TransferType;
    Copy.RequireAgreement = Item.RequireAgreement;
    Copy.User = Item.User;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Messages

TMessageBinary::~TMessageBinary() {
    // The field is cleared before the stream goes, so nothing can reach a half-destroyed stream.
    std::unique_ptr<TStream> Stream = std::move(Data);
    Data = nullptr;
    Stream.reset();
}

namespace {
// Only payloads held in a TMemoryStream count; a file-backed message, or one without a stream,
// holds 0 bytes here however large its file is.
int64_t BinaryHeldBytes(const TMessageBinary* Binary) {
    if (Binary == nullptr)
        return 0;
    const auto* Memory = dynamic_cast<const TMemoryStream*>(Binary->Data.get());
    return Memory != nullptr ? static_cast<int64_t>(Memory->Bytes().size()) : 0;
}
} // namespace

int64_t ResultHeldBytes(const TObject* Result) {
    if (Result == nullptr)
        return 0;
    // A chat line, the commonest result by far, is known by its exact class at the cost of one
    // comparison; each failed cast below costs a walk of the class hierarchy. A class derived
    // from TMessageChat takes the casts, with the same answer.
    if (typeid(*Result) == typeid(TMessageChat)) {
        const auto* Chat = static_cast<const TMessageChat*>(Result);
        return static_cast<int64_t>(Chat->Text.size() + Chat->UserName.size());
    }
    if (const auto* Binary = dynamic_cast<const TMessageBinary*>(Result))
        return BinaryHeldBytes(Binary);
    if (const auto* Failed = dynamic_cast<const TMessageTransferFailed*>(Result))
        return BinaryHeldBytes(Failed->Binary.get());
    if (const auto* Chat = dynamic_cast<const TMessageChat*>(Result))
        return static_cast<int64_t>(Chat->Text.size() + Chat->UserName.size());
    if (const auto* Command = dynamic_cast<const TMessageCommand*>(Result))
        return static_cast<int64_t>(Command->Command.size() + Command->Arguments.size());
    if (const auto* Log = dynamic_cast<const TMessageLog*>(Result))
        return static_cast<int64_t>(Log->Text.size());
    if (const auto* Offer = dynamic_cast<const TMessageTransferRequest*>(Result))
        return static_cast<int64_t>(Offer->FileName.size() + Offer->Arguments.size());
    return 0;
}

// Null is not droppable, because dynamic_cast of null yields null. TThreadMessageQueue::CountDrop
// counts whatever is not a chat as progress, so a further droppable class needs a counter there
// too.
bool ResultDroppable(const TObject* Result) {
    return dynamic_cast<const TMessageChat*>(Result) != nullptr ||
           dynamic_cast<const TMessageProgress*>(Result) != nullptr;
}

// The other constructors delegate to this one, so Data is a usable, empty stream before they write
// to it.
TMessageBinaryMemory::TMessageBinaryMemory() {
    Data = std::make_unique<TMemoryStream>();
}

// Stores the text as UTF-16, low byte first and without a byte order mark. The euro sign, U+20AC,
// becomes the bytes AC 20; a character beyond U+FFFF takes two units, so four bytes.
TMessageBinaryMemory::TMessageBinaryMemory(const std::string& Text) : TMessageBinaryMemory() {
    const std::u16string Units = Utf8ToUtf16(Text);
    std::string Bytes;
    Bytes.reserve(Units.size() * 2);
    for (const char16_t Unit : Units) {
        Bytes += static_cast<char>(Unit & 0xFF);
        Bytes += static_cast<char>(Unit >> 8);
    }
    Data->Write(Bytes.data(), Bytes.size());
    // Writing leaves the position at the end; without the rewind a reader would find nothing left
    // to read.
    Data->Seek(0);
}

TMessageBinaryMemory::TMessageBinaryMemory(const TStrings& Strings) : TMessageBinaryMemory() {
    SaveStringsToStream(Strings, *Data);
    Data->Seek(0);
}

TMessageBinaryMemory::TMessageBinaryMemory(TStream& Stream) : TMessageBinaryMemory() {
    Data->CopyAllFrom(Stream, CopyChunkSize);
    Data->Seek(0);
}

// A file that does not exist is created whatever AResume says. An existing one is opened for
// writing only when resuming, so without AResume its contents cannot be changed through this
// stream.
TMessageBinaryFile::TMessageBinaryFile(const std::string& AFileName, bool AResume) {
    TFileOpenMode Mode;
    if (!FileExists(AFileName))
        Mode = TFileOpenMode::CreateNew;
    else if (AResume)
        Mode = TFileOpenMode::OpenReadWrite;
    else
        Mode = TFileOpenMode::OpenReadOnly;
    Data = std::make_unique<TFileStream>(AFileName, Mode);
    LocalFileName = AFileName;
    Resume = AResume;
}

// ---------------------------------------------------------------------------------------------
// Lists

template <class TItem> TItem* TOwnedMessageList<TItem>::Items(int32_t Index) const {
    // The negative test has to come before the cast to size_t, which would turn -1 into a huge
    // index. The list keeps ownership of the returned item, so the pointer is good only until that
    // item is deleted or the list is cleared.
    if (Index < 0 || Index >= Count())
        RaiseIndexOutOfRange(Index, Count());
    return List[static_cast<std::size_t>(Index)].get();
}

// Linear search that skips null entries and returns the first match. Since 0 is a valid index,
// callers must test for >= 0, not for non-zero.
template <class TItem> int32_t TOwnedMessageList<TItem>::Find(int32_t ID) const {
    for (std::size_t I = 0; I < List.size(); ++I)
        if (List[I] != nullptr && List[I]->ID == ID)
            return static_cast<int32_t>(I);
    return -1;
}

// Hands the item to the caller, who frees it by letting the result go. Later items move down by
// one, so indexes obtained earlier for them are stale: after Delete(0), the item at 5 is at 4.
template <class TItem> std::unique_ptr<TItem> TOwnedMessageList<TItem>::Delete(int32_t Index) {
    if (Index < 0 || Index >= Count())
        RaiseIndexOutOfRange(Index, Count());
    std::unique_ptr<TItem> Item = std::move(List[static_cast<std::size_t>(Index)]);
    List.erase(List.begin() + Index);
    return Item;
}

template <class TItem> void TOwnedMessageList<TItem>::Clear() {
    // Last to first; each item leaves the list before it is freed.
    while (!List.empty()) {
        std::unique_ptr<TItem> Item = std::move(List.back());
        List.pop_back();
        Item.reset();
    }
}

// The member templates are defined in this source file, so other sources can link only against the
// instantiations listed here; a list of another item type needs its own line.
template class TOwnedMessageList<TTCPServerMessageID>;
template class TOwnedMessageList<TMessageBinary>;
template class TOwnedMessageList<TMessageCommand>;

void TSendList::Add(const TTCPServerMessageID& Item) {
    // Tested in this order; each test accepts derived classes.
    if (const auto* Memory = dynamic_cast<const TMessageBinaryMemory*>(&Item)) {
        auto Copy = std::make_unique<TMessageBinaryMemory>();
        // A message without a stream still yields a copy with an empty one, so the Seek below
        // always has a stream to act on.
        if (Memory->Data != nullptr)
            Copy->Data->CopyAllFrom(*Memory->Data, CopyChunkSize);
        // Positioning follows the copying, which moves the stream's position. With 1000 bytes and
        // a StartPosition of 400, reading the copy begins at byte 400.
        Copy->Data->Seek(Memory->StartPosition);
        CopyUploadFields(*Memory, *Copy);
        List.push_back(std::move(Copy));
    } else if (const auto* File = dynamic_cast<const TMessageBinaryFile*>(&Item)) {
        // The file is opened a second time, so the copy has a stream of its own.
        auto Copy = std::make_unique<TMessageBinaryFile>(File->LocalFileName, File->Resume);
        Copy->Data->Seek(File->StartPosition);
        CopyUploadFields(*File, *Copy);
        List.push_back(std::move(Copy));
    } else if (const auto* Command = dynamic_cast<const TMessageCommand*>(&Item)) {
        auto Copy = std::make_unique<TMessageCommand>();
        Copy->ID = Command->ID;
        Copy->Command = Command->Command;
        Copy->Arguments = Command->Arguments;
        Copy->Client = Command->Client;
        Copy->Context = Command->Context;
        Copy->Data = Command->Data;
        List.push_back(std::move(Copy));
    } else if (const auto* Chat = dynamic_cast<const TMessageChat*>(&Item)) {
        // Only the name and the text are carried over; the copy's ID stays as the constructor
        // leaves it.
        auto Copy = std::make_unique<TMessageChat>();
        Copy->UserName = Chat->UserName;
        Copy->Text = Chat->Text;
        List.push_back(std::move(Copy));
    }
    // Any other class adds nothing.
}

// Queues the payload without duplicating its bytes. Item receives a fresh, empty stream in
// exchange, so it remains usable and its Data does not become null, but its former contents now
// belong to the list.
void TSendList::AddTakingData(TMessageBinaryMemory& Item) {
    auto Copy = std::make_unique<TMessageBinaryMemory>();
    if (Item.Data != nullptr)
        Copy->Data = std::exchange(Item.Data, std::make_unique<TMemoryStream>());
    Copy->Data->Seek(Item.StartPosition);
    CopyUploadFields(Item, *Copy);
    List.push_back(std::move(Copy));
}

// The returned index is the item's place at the end of the list and holds only until an earlier
// item is deleted.
int32_t TDownloadList::Add(std::unique_ptr<TMessageBinary> Item) {
    List.push_back(std::move(Item));
    return Count() - 1;
}

void TCommandList::Add(std::unique_ptr<TMessageCommand> Item) {
    List.push_back(std::move(Item));
}

// ---------------------------------------------------------------------------------------------
// TConnectedClient

TConnectedClient::TConnectedClient()
    : SendList(std::make_unique<TSendList>()), SendListSynchronous(std::make_unique<TSendList>()),
      DownloadList(std::make_unique<TDownloadList>()), CommandList(std::make_unique<TCommandList>()), ID(NewGUID()) {}

TConnectedClient::~TConnectedClient() {
    // Each field is cleared before what it held is freed; Context is not ours.
    auto Free = [](auto& Field) {
        auto Owned = std::move(Field);
        Field = nullptr;
        Owned.reset();
    };
    Free(SendList);
    Free(SendListSynchronous);
    Free(DownloadList);
    Free(CommandList);
    Free(Data);
}

// Draws from 0 to 2147483646 and repeats while the number is 0 or already in use. The result is
// not reserved: the item must be added to a list before the next draw, or the same number could
// come up twice. Find takes no lock, so the caller must keep the lists from changing meanwhile.
int32_t TConnectedClient::GenerateUniqueTransferID() {
    for (;;) {
        const auto Candidate = static_cast<int32_t>(RandomBelow(IDRange));
        // All three lists are searched even after a match.
        bool Taken = false;
        // The destructor sets the list fields to null one by one, hence the test before each
        // search.
        if (DownloadList != nullptr && DownloadList->Find(Candidate) >= 0)
            Taken = true;
        if (SendList != nullptr && SendList->Find(Candidate) >= 0)
            Taken = true;
        if (SendListSynchronous != nullptr && SendListSynchronous->Find(Candidate) >= 0)
            Taken = true;
        if (!Taken && Candidate != 0)
            return Candidate;
    }
}

// Checks the command list alone, so a command and a transfer may carry the same number. The ID is
// returned as decimal text, though the list compares it as an integer.
std::string TConnectedClient::GenerateUniqueCommandID() {
    for (;;) {
        const auto Candidate = static_cast<int32_t>(RandomBelow(IDRange));
        const bool Taken = CommandList != nullptr && CommandList->Find(Candidate) >= 0;
        if (!Taken && Candidate != 0)
            return std::to_string(Candidate);
    }
}

// Code that needs both locks must take them in this order, download list first; the opposite order
// in another thread could deadlock. Each call needs a matching UnLockTransferLists on every way
// out, exceptions included. SendListSynchronous is not covered.
void TConnectedClient::LockTransferLists() {
    DownloadList->Lock();
    SendList->Lock();
}

void TConnectedClient::UnLockTransferLists() {
    DownloadList->UnLock();
    SendList->UnLock();
}

// ---------------------------------------------------------------------------------------------

int64_t MilliSecondsSpan(TDateTime FromTime, TDateTime ToTime) {
    const int64_t Total = DateTimeToMilliSecondsRounded(ToTime - FromTime);
    constexpr int64_t MSecs = 86400000;
    const int64_t Days = Total / MSecs; // truncated toward zero
    // Negating in unsigned arithmetic keeps even the smallest int64_t from overflowing.
    const uint64_t Magnitude = Total < 0 ? 0 - static_cast<uint64_t>(Total) : static_cast<uint64_t>(Total);
    const uint64_t MilliSecondsOfDay = Magnitude % MSecs;
    // Signed 32-bit arithmetic that wraps: done in unsigned arithmetic, then converted (modular
    // since C++20).
    const uint32_t Wrapped =
        static_cast<uint32_t>(Days) * static_cast<uint32_t>(MSecs) + static_cast<uint32_t>(MilliSecondsOfDay);
    // One and a half days give 1 * 86400000 + 43200000 = 129600000. Results wrap above 2147483647,
    // a little under 25 days: a span of exactly 25 days is 2160000000 and comes back as
    // -2134967296.
    return static_cast<int32_t>(Wrapped);
}

} // namespace linkwell
