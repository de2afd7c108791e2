// The personality routines of every frame compiled into our modules: they
// park a thread that the exit unwinds by force (the interpreter's exit
// ending a daemon thread) before any frame of ours runs a cleanup, and hand
// everything else to the runtime's routine.  The rules they keep are written
// with the rest of the core's lifecycle, in lifecycle.cpp ("Exit").
//
// Two routines, because the link-time optimizer gives a frame that has
// cleanups but no handler of its own the C runtime's routine
// (__gcc_personality_v0) instead of the C++ one: both are wrapped.

#include <unwind.h>

#include "velto/core/python.hpp"

namespace {

// Asked to unwind by force while the interpreter or the core shuts down:
// the thread goes no further.  Any other forced unwind (pthread_exit or a
// cancellation that the host itself asks for) unwinds as usual.
inline void park_if_exiting(_Unwind_Action actions) noexcept {
    if ((actions & _UA_FORCE_UNWIND) != 0 && velto::core::shutting_down()) velto::core::park_for_good();
}

}  // namespace

extern "C" {

_Unwind_Reason_Code __real___gxx_personality_v0(int version, _Unwind_Action actions,
                                                 _Unwind_Exception_Class exception_class,
                                                 _Unwind_Exception* exception, _Unwind_Context* context);
_Unwind_Reason_Code __real___gcc_personality_v0(int version, _Unwind_Action actions,
                                                 _Unwind_Exception_Class exception_class,
                                                 _Unwind_Exception* exception, _Unwind_Context* context);

_Unwind_Reason_Code __wrap___gxx_personality_v0(int version, _Unwind_Action actions,
                                                 _Unwind_Exception_Class exception_class,
                                                 _Unwind_Exception* exception, _Unwind_Context* context) {
    park_if_exiting(actions);
    return __real___gxx_personality_v0(version, actions, exception_class, exception, context);
}

_Unwind_Reason_Code __wrap___gcc_personality_v0(int version, _Unwind_Action actions,
                                                 _Unwind_Exception_Class exception_class,
                                                 _Unwind_Exception* exception, _Unwind_Context* context) {
    park_if_exiting(actions);
    return __real___gcc_personality_v0(version, actions, exception_class, exception, context);
}

}  // extern "C"
