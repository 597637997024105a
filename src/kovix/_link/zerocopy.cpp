// Zero-copy sends on a pyzmq socket, without pyzmq's collector thread.
//
// libzmq keeps a reference to the bytes object until it has sent them, or dropped them with a closed
// socket. Its free callback runs on a libzmq thread without the GIL, so it only queues the object and
// asks the main thread to drop what is queued (a pending call, run between two bytecodes as a signal
// handler is); a send drops it too. A send is one native call. A signal that interrupts it runs its
// Python handlers there, and the send goes on unless one raises, as pyzmq's own sends do; then nothing
// of the frame was queued.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <pthread.h>
#include <zmq.h>

#include <cerrno>
#include <mutex>
#include <new>
#include <vector>

namespace {

// libzmq's functions, taken from the library pyzmq loaded (its handles are that library's).
using InitData = int (*)(zmq_msg_t*, void*, size_t, zmq_free_fn*, void*);
using Send = int (*)(zmq_msg_t*, void*, int);
using Close = int (*)(zmq_msg_t*);
using Errno = int (*)();
InitData init_data = nullptr;
Send msg_send = nullptr;
Close msg_close = nullptr;
Errno zmq_errno_fn = nullptr;

// Never destroyed: a libzmq thread may free a message while the process exits.
struct Finished {
  std::mutex mutex;
  std::vector<PyObject*> objects;
  bool asked = false;    // a pending call will drop the objects
  bool exiting = false;  // the interpreter is finalising: no more pending calls
};
Finished* finished = new Finished;

int ReleaseFinished(void* = nullptr) {
  std::vector<PyObject*> done;
  {
    std::lock_guard<std::mutex> lock(finished->mutex);
    done.swap(finished->objects);
    finished->asked = false;
  }
  for (PyObject* object : done) Py_DECREF(object);
  return 0;
}

void Free(void*, void* hint) {
  std::lock_guard<std::mutex> lock(finished->mutex);
  finished->objects.push_back(static_cast<PyObject*>(hint));
  // Needs no GIL. A full queue of pending calls leaves it to the next free or send.
  if (!finished->asked && !finished->exiting) finished->asked = Py_AddPendingCall(ReleaseFinished, nullptr) == 0;
}

// A forked child starts with no libzmq threads; what its parent had queued is left alone.
void AfterForkInChild() { finished = new Finished; }

PyObject* Bind(PyObject*, PyObject* args) {
  unsigned long long init, send, close, error;
  if (!PyArg_ParseTuple(args, "KKKK", &init, &send, &close, &error)) return nullptr;
  init_data = reinterpret_cast<InitData>(init);
  msg_send = reinterpret_cast<Send>(send);
  msg_close = reinterpret_cast<Close>(close);
  zmq_errno_fn = reinterpret_cast<Errno>(error);
  Py_RETURN_NONE;
}

// send(handle, data, flags) -> 0, or libzmq's errno when the message was not queued.
PyObject* SendBytes(PyObject*, PyObject* args) {
  unsigned long long handle;
  PyObject* data;
  int flags;
  if (!PyArg_ParseTuple(args, "KSi", &handle, &data, &flags)) return nullptr;
  if (init_data == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "zero-copy sends are not bound to libzmq");
    return nullptr;
  }
  ReleaseFinished();
  zmq_msg_t msg;
  Py_INCREF(data);  // libzmq's reference, given back through Free
  if (init_data(&msg, PyBytes_AS_STRING(data), static_cast<size_t>(PyBytes_GET_SIZE(data)), Free, data) !=
      0) {
    Py_DECREF(data);
    return PyLong_FromLong(zmq_errno_fn());
  }
  while (msg_send(&msg, reinterpret_cast<void*>(handle), flags) < 0) {
    int error = zmq_errno_fn();
    // Interrupted before the message was queued: run the handlers, then try again.
    if (error == EINTR && PyErr_CheckSignals() == 0) continue;
    msg_close(&msg);  // frees through Free
    return error == EINTR ? nullptr : PyLong_FromLong(error);
  }
  return PyLong_FromLong(0);
}

PyObject* Release(PyObject*, PyObject*) {
  ReleaseFinished();
  Py_RETURN_NONE;
}

PyObject* Stop(PyObject*, PyObject*) {
  std::lock_guard<std::mutex> lock(finished->mutex);
  finished->exiting = true;
  Py_RETURN_NONE;
}

PyMethodDef methods[] = {
    {"bind", Bind, METH_VARARGS, "bind(init_data, msg_send, msg_close, errno): libzmq's functions."},
    {"send", SendBytes, METH_VARARGS,
     "send(handle, data, flags) -> 0, or libzmq's errno: queue bytes on a socket without copying them."},
    {"release", Release, METH_NOARGS, "Drop the references to bytes libzmq has finished sending."},
    {"stop", Stop, METH_NOARGS, "At exit: bytes libzmq finishes with from now on are left to the process's end."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module = {PyModuleDef_HEAD_INIT, "_zerocopy", "Zero-copy sends on a pyzmq socket.", -1, methods};

}  // namespace

PyMODINIT_FUNC PyInit__zerocopy() {
  pthread_atfork(nullptr, nullptr, AfterForkInChild);
  return PyModule_Create(&module);
}
