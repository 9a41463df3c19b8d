/*
 * Helpers that walk a source through the frame server's sequence: activate it by class, pick one
 * offered type, call Start and check its three events in order, request samples that carry a
 * token, then Stop and Shutdown. The helpers report through gtest assertions and stop early on a
 * fatal one, so start wraps its nested helpers in ASSERT_NO_FATAL_FAILURE. RunningSource keeps the
 * activator, source, descriptor and stream between calls, so start must run before request and
 * stop_and_shut_down.
 */
#include "camera/mf/tests/frame_server.h"

#include <gtest/gtest.h>

namespace qvcam::mf::test {

HRESULT activate_source(IMFActivate** activator, IMFMediaSourceEx** source) {
  // Creating the registered class gives an activator, and ActivateObject then builds the source.
  // If activation fails, *activator is still set and the caller's Com releases it.
  HRESULT hr = CoCreateInstance(kSourceClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IMFActivate,
                                reinterpret_cast<void**>(activator));
  if (FAILED(hr)) return hr;
  return (*activator)->ActivateObject(IID_IMFMediaSourceEx, reinterpret_cast<void**>(source));
}

void stream_of(IMFMediaSourceEx* source, IMFMediaStream** stream) {
  Com<IMFAttributes> attributes;
  // The source answers a stream-attributes query with an object that also implements
  // IMFMediaStream, so the stream can be reached before any Start.
  ASSERT_HRESULT_SUCCEEDED(source->GetStreamAttributes(0, attributes.put()));
  ASSERT_HRESULT_SUCCEEDED(attributes->QueryInterface(IID_IMFMediaStream, reinterpret_cast<void**>(stream)));
}

void expect_event(IMFMediaEventGenerator* generator, MediaEventType type, IMFMediaEvent** out) {
  Com<IMFMediaEvent> event;
  // A fatal assertion here returns only from this helper, so callers must check for it with
  // ASSERT_NO_FATAL_FAILURE.
  ASSERT_HRESULT_SUCCEEDED(next_event(generator, kEventWaitMs, event.put())) << "waiting for event " << type;
  ASSERT_EQ(event_type(event.get()), type);
  // The status starts at E_FAIL, so a GetStatus that fails also fails the check below.
  HRESULT status = E_FAIL;
  event->GetStatus(&status);
  EXPECT_HRESULT_SUCCEEDED(status);
  // `event` is released at scope exit, so the caller's copy gets a reference of its own.
  if (out != nullptr) {
    *out = event.get();
    (*out)->AddRef();
  }
}

void expect_no_event(IMFMediaEventGenerator* generator, DWORD wait_ms) {
  Com<IMFMediaEvent> event;
  const HRESULT hr = next_event(generator, wait_ms, event.put());
  // When an event does come, its type goes into the message; other failures report 0.
  EXPECT_EQ(hr, MF_E_NO_EVENTS_AVAILABLE)
      << "unexpected event " << (SUCCEEDED(hr) ? event_type(event.get()) : 0);
}

void RunningSource::start(DWORD type_index, IMFMediaSourceEx* given) {
  if (given != nullptr) {
    // Com releases what it holds, so a given source gets an extra reference to balance that
    // release.
    given->AddRef();
    *source.put() = given;
  } else {
    ASSERT_HRESULT_SUCCEEDED(activate_source(activator.put(), source.put()));
  }
  ASSERT_HRESULT_SUCCEEDED(source->CreatePresentationDescriptor(descriptor.put()));
  BOOL selected = FALSE;
  Com<IMFStreamDescriptor> sd;
  ASSERT_HRESULT_SUCCEEDED(descriptor->GetStreamDescriptorByIndex(0, &selected, sd.put()));
  Com<IMFMediaTypeHandler> handler;
  ASSERT_HRESULT_SUCCEEDED(sd->GetMediaTypeHandler(handler.put()));
  Com<IMFMediaType> type;
  // The type is chosen by its index in the order the handler offers them, on stream 0, and it must
  // be set before Start.
  ASSERT_HRESULT_SUCCEEDED(handler->GetMediaTypeByIndex(type_index, type.put()));
  ASSERT_HRESULT_SUCCEEDED(handler->SetCurrentMediaType(type.get()));
  // Taken before Start, so the time carried by MESourceStarted must not be earlier than this.
  start_time = MFGetSystemTime();
  PROPVARIANT position;
  // An empty position (VT_EMPTY) asks the source to start from its current position.
  PropVariantInit(&position);
  ASSERT_HRESULT_SUCCEEDED(source->Start(descriptor.get(), nullptr, &position));

  Com<IMFMediaEvent> new_stream;
  // The source must send MENewStream first, with the stream as an IUnknown value, then
  // MESourceStarted with a VT_I8 time, and only then MEStreamStarted on the stream itself.
  ASSERT_NO_FATAL_FAILURE(expect_event(source.get(), MENewStream, new_stream.put()));
  PROPVARIANT value;
  PropVariantInit(&value);
  ASSERT_HRESULT_SUCCEEDED(new_stream->GetValue(&value));
  ASSERT_EQ(value.vt, VT_UNKNOWN);
  ASSERT_HRESULT_SUCCEEDED(value.punkVal->QueryInterface(IID_IMFMediaStream, stream.put_void()));
  PropVariantClear(&value);
  Com<IMFMediaEvent> started;
  ASSERT_NO_FATAL_FAILURE(expect_event(source.get(), MESourceStarted, started.put()));
  PropVariantInit(&value);
  ASSERT_HRESULT_SUCCEEDED(started->GetValue(&value));
  EXPECT_EQ(value.vt, VT_I8);
  EXPECT_GE(value.hVal.QuadPart, start_time);
  ASSERT_NO_FATAL_FAILURE(expect_event(stream.get(), MEStreamStarted));
}

void RunningSource::request(IMFSample** sample) {
  Com<IMFAttributes> token;
  // A fresh attributes object serves as the token, so each request has an identity of its own.
  ASSERT_HRESULT_SUCCEEDED(MFCreateAttributes(token.put(), 0));
  ASSERT_HRESULT_SUCCEEDED(stream->RequestSample(token.get()));
  Com<IMFMediaEvent> event;
  ASSERT_NO_FATAL_FAILURE(expect_event(stream.get(), MEMediaSample, event.put()));
  PROPVARIANT value;
  PropVariantInit(&value);
  ASSERT_HRESULT_SUCCEEDED(event->GetValue(&value));
  ASSERT_EQ(value.vt, VT_UNKNOWN);
  ASSERT_HRESULT_SUCCEEDED(value.punkVal->QueryInterface(IID_IMFSample, reinterpret_cast<void**>(sample)));
  PropVariantClear(&value);
  Com<IUnknown> carried;
  // The delivered sample must carry the same token under MFSampleExtension_Token. Both sides are
  // queried for IUnknown because only that interface gives a comparable COM identity.
  ASSERT_HRESULT_SUCCEEDED((*sample)->GetUnknown(MFSampleExtension_Token, IID_IUnknown, carried.put_void()));
  Com<IUnknown> sent;
  token->QueryInterface(IID_IUnknown, sent.put_void());
  EXPECT_EQ(carried.get(), sent.get());
}

void RunningSource::stop_and_shut_down() {
  // Stop must produce MEStreamStopped on the stream before MESourceStopped on the source.
  ASSERT_HRESULT_SUCCEEDED(source->Stop());
  ASSERT_NO_FATAL_FAILURE(expect_event(stream.get(), MEStreamStopped));
  ASSERT_NO_FATAL_FAILURE(expect_event(source.get(), MESourceStopped));
  ASSERT_HRESULT_SUCCEEDED(source->Shutdown());
  Com<IMFMediaEvent> event;
  // After Shutdown, event queries on the source and the stream, and a second Shutdown, must all
  // answer MF_E_SHUTDOWN.
  EXPECT_EQ(source->GetEvent(MF_EVENT_FLAG_NO_WAIT, event.put()), MF_E_SHUTDOWN);
  EXPECT_EQ(stream->GetEvent(MF_EVENT_FLAG_NO_WAIT, event.put()), MF_E_SHUTDOWN);
  EXPECT_EQ(source->Shutdown(), MF_E_SHUTDOWN);
  // Only a source activated by class has an activator, and only that one is shut down and detached
  // through it.
  if (activator) {
    activator->ShutdownObject();
    activator->DetachObject();
  }
}

}  // namespace qvcam::mf::test
