/*
 * Pairs two sides of a scene connection through a server list: the constructor joins a listed peer
 * of the opposite role that has no client yet, or else serves its own pipe and lists it. Repeated
 * Update calls then drive the endpoint, move the state between Waiting and Paired, and rewrite the
 * listed entry so that others see whether this server is taken. A client whose endpoint fails
 * turns into a server; a server whose endpoint fails reports Failed.
 */
#include "scene/rendezvous.h"

#include <cstdarg>
#include <utility>

#include "base/clock.h"
#include "base/format.h"
#include "base/murmur_hash.h"
#include "ipc/server_list/server_list.h"

namespace kova::scene {
namespace {

using ipc::ServerEntry;
using ipc::ServerList;
using ipc::Variant;

// Must begin with kPipeScheme, or IsJoinablePeer on the other side would skip the entries
// StartServer lists.
constexpr char kPipeUriPrefix[] = "pipe://scene-";
// Only pipe endpoints are joined: an entry anyone of this user can write decides where we
// connect, and the pipe transport checks that the peer is this user.
constexpr char kPipeScheme[] = "pipe://";

// The buffer is fixed at 64 bytes; a guid needs 17 characters and the terminator. Check any longer
// format against it.
std::string FormatText(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char buffer[64];
  const size_t length = VSNPrintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  return std::string(buffer, length);
}

// The result points into the entry and lives no longer than it; null means the attribute is
// absent.
const Variant* FindAttribute(const ServerEntry& entry, const char* name) {
  const auto it = entry.attributes.find(name);
  return it == entry.attributes.end() ? nullptr : &it->second;
}

}  // namespace

// Parts 0x2a and 0x1000 give "0000002a-00001000"; 32-bit inputs keep both halves at eight digits.
std::string FormatSceneGuid(uint32_t threadPart, uint32_t clockPart) {
  return FormatText("%08x-%08llx", threadPart, static_cast<unsigned long long>(clockPart));
}

SceneRendezvous::SceneRendezvous(const std::string& registryName, const std::string& domain,
                                 bool hasSource, const IPCTransformOptions& options)
    : registryName_(registryName), domain_(domain), hasSource_(hasSource), options_(options) {
  serverList_.reset(ServerList::Create(registryName_));
  if (!JoinPeer()) StartServer();
  // Checked last, so that a failed start replaces the Failed state StartServer may have set.
  if (ipc_->status() == IPC::Status::StartFailed) state_ = State::ServerStartFailed;
}

SceneRendezvous::~SceneRendezvous() {
  if (serverList_) {
    bool listed = false;
    for (const ServerEntry& entry : serverList_->GetServers()) listed = listed || IsOwnEntry(entry);
    // Remove takes the name from our own string, never from the list, which a reload may
    // replace.
    if (listed) serverList_->Remove(endpointUri_.c_str());
  }
  // The endpoint goes after the list entry, so peers are not pointed at a pipe that is already
  // closed; IsOwnEntry above also needs ipc_ alive.
  ipc_.reset();
  serverList_.reset();
}

// Takes the first joinable entry in list order. True means only that a client endpoint was
// created; Paired comes later, from Update.
bool SceneRendezvous::JoinPeer() {
  if (!serverList_) return false;
  for (const ServerEntry& entry : serverList_->GetServers()) {
    if (!IsJoinablePeer(entry)) continue;
    // An entry without a guid gives the empty guid.
    std::string guid;
    if (const Variant* value = FindAttribute(entry, "guid")) value->GetString(&guid);
    guid_ = std::move(guid);
    endpointUri_ = entry.name;
    ipc_ = IPC::CreateClient(endpointUri_, options_);
    return true;
  }
  return false;
}

bool SceneRendezvous::IsJoinablePeer(const ServerEntry& entry) const {
  if (entry.name.rfind(kPipeScheme, 0) != 0) return false;
  const Variant* domain = FindAttribute(entry, "domain");
  const Variant* hasClient = FindAttribute(entry, "hasClient");
  const Variant* hasSource = FindAttribute(entry, "hasSource");
  if (!domain || !hasClient || !hasSource) return false;
  std::string domainText;
  if (!domain->GetString(&domainText) || domainText != domain_) return false;
  if (hasClient->GetType() != Variant::Type::Bool || hasClient->GetBool()) return false;
  // Equal roles never pair: a side with hasSource_ true accepts only entries listing false, and
  // the reverse.
  if (hasSource->GetType() != Variant::Type::Bool || hasSource->GetBool() == hasSource_) return false;
  return true;
}

void SceneRendezvous::StartServer() {
  guid_ = FormatSceneGuid(static_cast<uint32_t>(fmix64(GetThreadId())),
                          static_cast<uint32_t>(GetMonotonicTimeNs()));
  endpointUri_ = kPipeUriPrefix + guid_;
  // The old endpoint goes only after the new one exists.
  std::unique_ptr<IPC> server = IPC::CreateServer(endpointUri_, options_);
  std::swap(ipc_, server);
  server.reset();
  ServerEntry entry = MakeEntry(false);
  // Without a list entry no peer can find this endpoint, hence Failed although the server object
  // exists.
  if (!serverList_ || !serverList_->Add(entry)) state_ = State::Failed;
}

// The attribute names and types must match what IsJoinablePeer reads, since a missing or
// differently typed one makes peers skip the entry.
ServerEntry SceneRendezvous::MakeEntry(bool hasClient) const {
  ServerEntry entry;
  entry.name = endpointUri_;
  entry.pid = ipc::CurrentProcessId();
  entry.attributes["domain"].SetString(domain_);
  entry.attributes["guid"].SetString(guid_);
  entry.attributes["hasClient"].SetBool(hasClient);
  entry.attributes["hasSource"].SetBool(hasSource_);
  return entry;
}

// A client has no entry of its own to refresh. hasClient is derived from state_, so callers must
// set the state first.
void SceneRendezvous::RefreshEntry() {
  if (!ipc_->isServer() || !serverList_) return;
  ServerEntry entry = MakeEntry(state_ == State::Paired);
  if (!serverList_->Update(entry)) serverList_->Add(entry);
}

bool SceneRendezvous::IsOwnEntry(const ServerEntry& entry) const {
  // A joined host's entry is never ours, even when that host lives in this very process.
  return ipc_ && ipc_->isServer() && entry.name == endpointUri_ && entry.pid == ipc::CurrentProcessId();
}

SceneRendezvous::UpdateResult SceneRendezvous::Update() {
  if (!ipc_->Update()) {
    if (ipc_->isServer()) {
      state_ = State::Failed;
      return UpdateResult::Failed;
    }
    // The client's peer is gone, so this side serves under a new guid and endpoint URI; values
    // read before a Reset are stale.
    StartServer();
    return UpdateResult::Reset;
  }
  // PeerReady is returned once per pairing, since the state has left Waiting by the next call.
  if (state_ == State::Waiting && ipc_->status() == IPC::Status::Ready) {
    state_ = State::Paired;
    RefreshEntry();
    return UpdateResult::PeerReady;
  }
  // The peer left: the entry is listed again with hasClient false, so another peer can join.
  if (state_ == State::Paired && ipc_->status() == IPC::Status::NotReady) {
    state_ = State::Waiting;
    RefreshEntry();
    return UpdateResult::Reset;
  }
  return UpdateResult::NoChange;
}

// Does not look at state_; the endpoint's own result tells the caller how the send went.
ipc::SendResult SceneRendezvous::Send(uint32_t serviceId, uint32_t messageId,
                                      const google::protobuf::MessageLite& message,
                                      uint32_t requestId) {
  return ipc_->Send(serviceId, messageId, message, requestId);
}

}  // namespace kova::scene
