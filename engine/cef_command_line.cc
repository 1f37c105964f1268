/*
 * Keeps a command line as an ordered list of name/value switches plus a separate list of plain
 * arguments. Parsed and appended switches both go through one setter, so a name occurs at most
 * once and the last value wins. Lookups compare names exactly, including case, and scan the list
 * linearly.
 */
#include "engine/cef_command_line.h"

#include <algorithm>
#include <string_view>

namespace {

class CommandLineImpl : public CefCommandLine {
 public:
  void InitFromArgv(int argc, const char* const* argv, int first) override {
    bool switches_done = false;
    for (int i = first; i < argc; ++i) {
      if (!argv[i]) continue;
      std::string_view arg = argv[i];
      if (!switches_done && arg == "--") {
        switches_done = true;
        continue;
      }
      // A lone "-" is too short to be a switch and is kept as a plain argument.
      if (!switches_done && arg.size() > 1 && arg[0] == '-') {
        arg.remove_prefix(arg.size() > 2 && arg[1] == '-' ? 2 : 1);
        // Only the first '=' splits: "--a=b=c" gives name "a" and value "b=c".
        size_t eq = arg.find('=');
        if (eq == std::string_view::npos) {
          Set(std::string(arg), "");
        } else {
          Set(std::string(arg.substr(0, eq)), std::string(arg.substr(eq + 1)));
        }
      } else {
        arguments_.emplace_back(arg);
      }
    }
  }
  bool HasSwitch(const CefString& name) override { return Find(name.ToString()) != switches_.end(); }
  CefString GetSwitchValue(const CefString& name) override {
    auto it = Find(name.ToString());
    return it == switches_.end() ? CefString() : CefString(it->second);
  }
  // Dashes are not stripped here, unlike in InitFromArgv; a switch already present loses its
  // value.
  void AppendSwitch(const CefString& name) override { Set(name.ToString(), ""); }
  void AppendSwitchWithValue(const CefString& name, const CefString& value) override {
    Set(name.ToString(), value.ToString());
  }
  void AppendArgument(const CefString& argument) override { arguments_.push_back(argument.ToString()); }
  void RemoveSwitch(const CefString& name) override {
    auto it = Find(name.ToString());
    // Erasing end() would be undefined, so an absent name is a no-op.
    if (it != switches_.end()) switches_.erase(it);
  }
  std::vector<std::pair<std::string, std::string>> GetSwitchList() override { return switches_; }
  std::vector<std::string> GetArgumentList() override { return arguments_; }

 private:
  using List = std::vector<std::pair<std::string, std::string>>;
  List::iterator Find(const std::string& name) {
    return std::find_if(switches_.begin(), switches_.end(),
                        [&](const auto& entry) { return entry.first == name; });
  }
  void Set(std::string name, std::string value) {
    auto it = Find(name);
    if (it != switches_.end()) {
      it->second = std::move(value);
    } else {
      switches_.emplace_back(std::move(name), std::move(value));
    }
  }

  List switches_;
  std::vector<std::string> arguments_;
  IMPLEMENT_REFCOUNTING(CommandLineImpl);
};

}  // namespace

// The new object's count starts at 0; converting to CefRefPtr takes the first reference.
CefRefPtr<CefCommandLine> CefCommandLine::CreateCommandLine() { return new CommandLineImpl(); }
