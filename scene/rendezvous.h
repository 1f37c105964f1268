#pragma once

// How a source and its host find each other through the server registry: join a free host
// that listed itself, or list a pipe server of one's own and wait for a host to join. Afterwards
// the rendezvous watches the endpoint on every pump and gets ready for the next host when one
// goes away.

#include <cstdint>
#include <memory>
#include <string>

#include "scene/scene_ipc.h"

namespace kova::ipc {
class ServerList;
struct ServerEntry;
}  // namespace kova::ipc

namespace kova::scene {

// "%08x-%08llx" of the two values: the connection guid a serving source lists.
std::string FormatSceneGuid(uint32_t threadPart, uint32_t clockPart);

class SceneRendezvous {
 public:
  enum class State : uint32_t {
    Waiting = 0,            // no host has completed the handshake
    Paired = 1,             // a host has completed the handshake
    ServerStartFailed = 2,  // the server made at construction could not listen
    Failed = 4,             // the listing could not be added, or the server failed later
  };

  enum class UpdateResult : uint32_t {
    NoChange = 0,
    PeerReady = 1,  // a host completed the handshake
    Reset = 2,      // the host is gone, or the endpoint was replaced
    Failed = 3,     // the server endpoint failed
  };

  // Opens the registry `registryName` (pruning dead entries), joins the first free host entry
  // of `domain` or starts and lists a pipe server. `hasSource` is true for a source. Failures
  // show in state(). Runs on the pumping thread, like everything else here.
  SceneRendezvous(const std::string& registryName, const std::string& domain, bool hasSource,
                  const IPCTransformOptions& options);
  // Withdraws the own listing (a joined host's entry stays) and closes the endpoint without a
  // message to the host.
  ~SceneRendezvous();

  SceneRendezvous(const SceneRendezvous&) = delete;
  SceneRendezvous& operator=(const SceneRendezvous&) = delete;

  // One pump of the endpoint, with every handler it dispatches; see UpdateResult.
  UpdateResult Update();
  // Sends through the current endpoint; the answer is that of IPC::Send.
  ipc::SendResult Send(uint32_t serviceId, uint32_t messageId,
                       const google::protobuf::MessageLite& message, uint32_t requestId);

  // The current endpoint; replaced on a reset, so never keep the pointer across a pump.
  IPC* ipc() const { return ipc_.get(); }
  // The connection guid: the joined host's, or the own one. Prefix of image-buffer names.
  const std::string& guid() const { return guid_; }
  const std::string& endpointUri() const { return endpointUri_; }
  const std::string& registryName() const { return registryName_; }
  State state() const { return state_; }

 private:
  bool JoinPeer();
  bool IsJoinablePeer(const ipc::ServerEntry& entry) const;
  void StartServer();
  void RefreshEntry();
  bool IsOwnEntry(const ipc::ServerEntry& entry) const;
  ipc::ServerEntry MakeEntry(bool hasClient) const;

  std::unique_ptr<ipc::ServerList> serverList_;
  std::unique_ptr<IPC> ipc_;
  std::string endpointUri_;
  std::string registryName_;
  std::string domain_;
  std::string guid_;
  State state_ = State::Waiting;
  bool hasSource_;
  IPCTransformOptions options_;
};

}  // namespace kova::scene
