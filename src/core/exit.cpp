// A daemon thread at the interpreter's exit.
//
// Once the interpreter's finalization has begun, CPython ends any other
// thread that asks for the GIL (PyEval_RestoreThread, PyGILState_Ensure, the
// eval loop's switch between threads, every Py_END_ALLOW_THREADS) by
// pthread_exit().  glibc's pthread_exit unwinds the thread's stack with a
// forced unwind: each frame's cleanups run, up to the thread's start.  For a
// daemon thread inside one of our calls that runs Python beneath it (a
// caller's callback, the event loop that `listen` runs, a NumPy copy, the io
// module, a progress bar, a logger, a console write) or that let the GIL go,
// that would run the cleanups of our C++ frames without the GIL while the
// exiting thread tears the interpreter down: objects dropped there are freed
// under its feet (a crash), a non-throwing destructor on the way ends the
// process (std::terminate), and a catch-all that swallows the unwind aborts
// ("exception not rethrown").
//
// The rule, kept here once for the whole package: no C++ frame of ours is
// ever unwound by that thread exit.  Every module is linked with
// --wrap=__gxx_personality_v0 (src/core/CMakeLists.txt), so the frames
// compiled into our modules (the core, the modules' own code and the
// pybind11 code instantiated in them) unwind through the routine below
// instead of libstdc++'s.  The unwinder asks a frame's routine before it
// runs any cleanup or handler of that frame; asked to unwind by force, ours
// parks the thread for good (park_for_good: every signal blocked, asleep
// until the process ends, named "parked at exit").  The thread therefore
// stops at the first frame of ours on its way out, wherever the interpreter
// ended it, before anything of ours runs:
// - no call into Python needs a guard of its own, coroutine bodies
//   included, and no list of such calls has to be kept up to date;
// - it holds inside an active C++ handler as well (a catch that parks would
//   call std::terminate there: the C++ runtime refuses to catch a forced
//   unwind while it handles another exception), because no handler is
//   entered;
// - no catch-all of ours ever sees the unwind, so none has to rethrow it.
// Every other exception reaches libstdc++'s routine unchanged.  Nothing else
// in the process unwinds by force: CPython's finalization is the only caller
// of pthread_exit here, and nobody cancels threads.
//
// What remains outside the rule: the frames of other libraries' C++ code
// that Python runs beneath our frames (a torch or OpenCV binding called by a
// caller's callback) are unwound with their own routine before the unwind
// reaches ours, as they would be in any program; and what a parked thread
// holds (a C++ lock, a Python reference) stays held until the process ends,
// so nothing that runs after the atexit hooks may wait for such a lock.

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
