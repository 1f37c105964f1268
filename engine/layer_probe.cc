// Never built by the build itself: the engine layer test builds it to see the fence hold. It is
// compiled as a library on the session library: the session's header is found, one of the
// browser library (above it) must not be.
#include "engine/devtools/session/target_session.h"
#include "engine/devtools/browser/engine.h"
