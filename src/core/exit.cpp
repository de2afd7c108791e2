// The personality routine of every frame compiled into our modules: it
// parks a thread that is unwound by force (the interpreter's exit ending a
// daemon thread) before any frame of ours runs a cleanup.  The rules it
// keeps are written with the rest of the core's lifecycle, in lifecycle.cpp
// ("Exit").

#include <unwind.h>

#include "velto/core/python.hpp"

extern "C" {

_Unwind_Reason_Code __real___gxx_personality_v0(int version, _Unwind_Action actions,
                                                 _Unwind_Exception_Class exception_class,
                                                 _Unwind_Exception* exception, _Unwind_Context* context);

_Unwind_Reason_Code __wrap___gxx_personality_v0(int version, _Unwind_Action actions,
                                                 _Unwind_Exception_Class exception_class,
                                                 _Unwind_Exception* exception, _Unwind_Context* context) {
    if ((actions & _UA_FORCE_UNWIND) != 0) velto::core::park_for_good();
    return __real___gxx_personality_v0(version, actions, exception_class, exception, context);
}

}  // extern "C"
