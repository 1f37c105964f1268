// CefCommandLine: the engine's command line as the application sees it in
// CefApp::OnBeforeCommandLineProcessing. Switch names are stored without leading dashes; the
// engine writes them as "--name" or "--name=value". Not thread-safe: used on the UI thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "engine/cef_base.h"
#include "engine/cef_string.h"

class CefCommandLine : public virtual CefBaseRefCounted {
 public:
  static CefRefPtr<CefCommandLine> CreateCommandLine();

  // Reads switches ("--name", "--name=value", "-name") from argv[first..argc); other arguments
  // are kept in order as plain arguments. "--" ends switch parsing.
  virtual void InitFromArgv(int argc, const char* const* argv, int first) = 0;

  virtual bool HasSwitch(const CefString& name) = 0;
  // The value of a switch, empty when it is absent or has none.
  virtual CefString GetSwitchValue(const CefString& name) = 0;
  // Appends a switch; a switch already present keeps its place and takes the new value.
  virtual void AppendSwitch(const CefString& name) = 0;
  virtual void AppendSwitchWithValue(const CefString& name, const CefString& value) = 0;
  virtual void AppendArgument(const CefString& argument) = 0;
  virtual void RemoveSwitch(const CefString& name) = 0;

  // Switches in insertion order, as (name, value) in UTF-8.
  virtual std::vector<std::pair<std::string, std::string>> GetSwitchList() = 0;
  virtual std::vector<std::string> GetArgumentList() = 0;
};
