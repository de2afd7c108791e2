// Everything a module needs from the core library.
#pragma once

#include "velto/core/coroutine.hpp"
#include "velto/core/file_lock.hpp"
#include "velto/core/fork_gate.hpp"
#include "velto/core/pool.hpp"
#include "velto/core/process.hpp"
#include "velto/core/python.hpp"
#include "velto/core/waker.hpp"
