#pragma once

// What the nodes of one network write to Redis and read back: the messages on the presence, chat
// and upload channels, the entries of the presence hashes and the chunks of shared uploads. Any
// process that reaches Redis can write there too, so everything read back is checked with the
// care given to a client's bytes: IDs of the shape nodes make, numbers in range, counts that
// agree with sizes, and names, list lines, chat lines, file names and arguments that pass the
// checks a local client's pass. A value that fails comes back empty with the reason in Problem;
// the node drops and logs it. Pure functions, private to the server.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/Network.h"

namespace linkwell::server {

// The bytes of one chunk of a shared upload (every chunk but the last is this long).
inline constexpr std::size_t NodeChunkBytes = 1024 * 1024;

// A node's ID: a GUID's text without braces, as NewNodeID makes it.
bool IsNodeID(std::string_view Text);
std::string NewNodeID();

// A presence message: a client joined ('J') or left ('L') a node, or a node is done ('D').
struct TPresenceMessage {
    char Kind = 0;
    std::string Node;
    int64_t Version = 0;   // J and L
    std::string ClientID;  // J and L: the client's GUID text
    TRemoteClient Client;  // J
};
std::string FormatJoin(const std::string& Node, int64_t Version, const std::string& ClientID,
                       const TRemoteClient& Client);
std::string FormatLeave(const std::string& Node, int64_t Version, const std::string& ClientID);
std::string FormatNodeDone(const std::string& Node);
std::optional<TPresenceMessage> ParsePresence(std::string_view Text, std::string& Problem);

// An entry of a node's presence hash: field ClientID, value FormatClientEntry's.
std::string FormatClientEntry(const TRemoteClient& Client);
std::optional<TRemoteClient> ParseClientEntry(std::string_view ClientID, std::string_view Value, std::string& Problem);
// The version of a presence hash (its field "#v"): a decimal count.
std::optional<int64_t> ParseVersion(std::string_view Text);

// A chat line a node relayed to its own clients, as the other nodes relay it to theirs.
struct TChatMessage {
    std::string Node;
    std::string Line; // "0 111 <user name>: text"
};
std::string FormatChatMessage(const std::string& Node, const std::string& Line);
std::optional<TChatMessage> ParseChatMessage(std::string_view Text, std::string& Problem);

// An upload ready in Redis ('U'), or fetched by every node ('X', only Upload set).
struct TUploadMessage {
    char Kind = 0;
    std::string Node;
    std::string Upload; // the upload's ID, of a node ID's shape
    std::size_t Chunks = 0;
    int64_t Size = 0;
    int32_t DataType = 0;
    std::string Login;
    std::string FileName;
    std::string Arguments;
};
std::string FormatUploadReady(const TUploadMessage& Message);
std::string FormatUploadDone(const std::string& Upload);
std::optional<TUploadMessage> ParseUploadMessage(std::string_view Text, std::string& Problem);
// The chunks of an upload of Size bytes.
std::size_t ChunkCount(int64_t Size);
// The length chunk Index of an upload of Size bytes must have.
std::size_t ChunkLength(int64_t Size, std::size_t Index);

} // namespace linkwell::server
