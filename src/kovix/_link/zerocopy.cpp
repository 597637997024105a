// Zero-copy sends on a pyzmq socket, without pyzmq's collector thread.
//
// libzmq keeps a reference to the bytes object until it has sent them. Its free callback runs on a
// libzmq thread without the GIL, so it only queues the object; the queue is emptied, under the GIL, by
// the next send or by release(). A send is one native call: no Python code runs inside it, so no
// signal handler can cut it halfway.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <pthread.h>
#include <zmq.h>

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
};
Finished* finished = new Finished;

void Free(void*, void* hint) {
  std::lock_guard<std::mutex> lock(finished->mutex);
  finished->objects.push_back(static_cast<PyObject*>(hint));
}

// A forked child starts with no libzmq threads; what its parent had queued is left alone.
void AfterForkInChild() { finished = new Finished; }

void ReleaseFinished() {
  std::vector<PyObject*> done;
  {
    std::lock_guard<std::mutex> lock(finished->mutex);
    done.swap(finished->objects);
  }
  for (PyObject* object : done) Py_DECREF(object);
}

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
  if (msg_send(&msg, reinterpret_cast<void*>(handle), flags) < 0) {
    int error = zmq_errno_fn();
    msg_close(&msg);  // frees through Free
    return PyLong_FromLong(error);
  }
  return PyLong_FromLong(0);
}

PyObject* Release(PyObject*, PyObject*) {
  ReleaseFinished();
  Py_RETURN_NONE;
}

PyMethodDef methods[] = {
    {"bind", Bind, METH_VARARGS, "bind(init_data, msg_send, msg_close, errno): libzmq's functions."},
    {"send", SendBytes, METH_VARARGS,
     "send(handle, data, flags) -> 0, or libzmq's errno: queue bytes on a socket without copying them."},
    {"release", Release, METH_NOARGS, "Drop the references to bytes libzmq has finished sending."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module = {PyModuleDef_HEAD_INIT, "_zerocopy", "Zero-copy sends on a pyzmq socket.", -1, methods};

}  // namespace

PyMODINIT_FUNC PyInit__zerocopy() {
  pthread_atfork(nullptr, nullptr, AfterForkInChild);
  return PyModule_Create(&module);
}
