/*
 * Wraps one libnftables context behind NftablesSession. The constructor loads the library with
 * dlopen, resolves each function it uses into Api, and makes a context that prints JSON into
 * buffers instead of the terminal. Run hands a JSON command document to the library and collects
 * the buffered output and error text. A failing result becomes a FirewallError built from the
 * deduplicated error lines. The destructor frees the context, and the library itself stays loaded.
 */
#include "platform/firewall.h"

#include <dlfcn.h>
#include <nftables/libnftables.h>

#include <memory>
#include <vector>

namespace hl::platform {

// Pointers to the library's functions, typed from the header declarations so each call is checked
// against the declared signature; only Resolve fills them, in the constructor.
struct NftablesSession::Api {
  decltype(&nft_ctx_new) ctxNew = nullptr;
  decltype(&nft_ctx_free) ctxFree = nullptr;
  decltype(&nft_ctx_output_get_flags) outputGetFlags = nullptr;
  decltype(&nft_ctx_output_set_flags) outputSetFlags = nullptr;
  decltype(&nft_ctx_buffer_output) bufferOutput = nullptr;
  decltype(&nft_ctx_buffer_error) bufferError = nullptr;
  decltype(&nft_ctx_get_output_buffer) outputBuffer = nullptr;
  decltype(&nft_ctx_get_error_buffer) errorBuffer = nullptr;
  decltype(&nft_run_cmd_from_buffer) runFromBuffer = nullptr;
};

namespace {

// Stores the symbol that dlsym finds, or throws naming the missing function, so a library lacking
// any of them never yields a session.
template <typename Function>
void Resolve(void* library, const char* name, Function& function) {
  function = reinterpret_cast<Function>(::dlsym(library, name));
  if (!function) throw FirewallError(std::string("The nftables library has no function ") + name + ".");
}

std::string Trim(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return {};
  size_t end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}

// The library's error output names a place ("internal:0:0-0: ", "netlink: ") and says "Error: "
// before each message, and may repeat the command under it. Keeps the messages, each once.
std::string ErrorMessages(const std::string& output) {
  std::vector<std::string> messages;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(start, end - start);
    start = end + 1;
    size_t marker = line.find("Error: ");
    if (marker == std::string::npos) continue;
    // Seven is the length of "Error: ", so a line "netlink: Error: Could not process rule: No such
    // file or directory" keeps only the text after it.
    std::string message = Trim(line.substr(marker + 7));
    if (message.empty()) continue;
    bool seen = false;
    for (const std::string& m : messages) seen = seen || m == message;
    if (!seen) messages.push_back(message);
  }
  // Output with no "Error: " line at all is passed on whole, only trimmed.
  if (messages.empty()) return Trim(output);
  std::string joined;
  for (const std::string& m : messages) joined += (joined.empty() ? "" : "; ") + m;
  return joined;
}

}  // namespace

NftablesSession::NftablesSession(const std::string& library) {
  // Kept loaded for the rest of the run: the library holds global state of its own.
  void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!handle) {
    const char* why = ::dlerror();
    throw FirewallError("The nftables library " + library + " cannot be loaded" + (why ? std::string(": ") + why : "") +
                        ".");
  }
  // Held by unique_ptr until the end, so a throw from Resolve or from the checks below frees it.
  auto api = std::make_unique<Api>();
  Resolve(handle, "nft_ctx_new", api->ctxNew);
  Resolve(handle, "nft_ctx_free", api->ctxFree);
  Resolve(handle, "nft_ctx_output_get_flags", api->outputGetFlags);
  Resolve(handle, "nft_ctx_output_set_flags", api->outputSetFlags);
  Resolve(handle, "nft_ctx_buffer_output", api->bufferOutput);
  Resolve(handle, "nft_ctx_buffer_error", api->bufferError);
  Resolve(handle, "nft_ctx_get_output_buffer", api->outputBuffer);
  Resolve(handle, "nft_ctx_get_error_buffer", api->errorBuffer);
  Resolve(handle, "nft_run_cmd_from_buffer", api->runFromBuffer);

  nft_ctx* context = api->ctxNew(NFT_CTX_DEFAULT);
  if (!context) throw FirewallError("The nftables library could not make a context.");
  api->outputSetFlags(context, api->outputGetFlags(context) | NFT_CTX_OUTPUT_JSON | NFT_CTX_OUTPUT_NUMERIC_PROTO);
  if (api->bufferOutput(context) != 0 || api->bufferError(context) != 0) {
    // Freed here because a constructor that throws never runs the destructor.
    api->ctxFree(context);
    throw FirewallError("The nftables library could not buffer its output.");
  }
  context_ = context;
  // The members are set only once every step has succeeded.
  api_ = api.release();
}

NftablesSession::~NftablesSession() {
  if (api_ && context_) api_->ctxFree(static_cast<nft_ctx*>(context_));
  delete api_;
}

std::string NftablesSession::Run(const std::string& json) {
  auto* context = static_cast<nft_ctx*>(context_);
  int result = api_->runFromBuffer(context, json.c_str());
  // The buffers hold what this command printed; reading them starts the next command afresh.
  const char* output = api_->outputBuffer(context);
  const char* errors = api_->errorBuffer(context);
  std::string printed = output ? output : "";
  std::string errorText = errors ? errors : "";
  // On failure, whatever the command printed is dropped, and only the error text reaches the
  // caller.
  if (result != 0) {
    std::string message = ErrorMessages(errorText);
    throw FirewallError(message.empty() ? "The nftables command failed." : "nftables: " + message);
  }
  return printed;
}

}  // namespace hl::platform
