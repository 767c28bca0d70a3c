#include "platform/windows/webview2/body_stream.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

namespace ombrelune::platform::windows::webview2 {

namespace {

class AgileBodyStream final : public IStream, public IAgileObject {
  public:
    explicit AgileBodyStream(std::shared_ptr<BodyStream> body) : m_body(std::move(body)) {
        // Marshalled by the free-threaded marshaler, the runtime's thread calls the stream
        // itself: saying IAgileObject alone would still have the calls proxied through the
        // thread that made it, the window's. Without a marshaler (out of memory), that is what
        // happens, slower but correct.
        CoCreateFreeThreadedMarshaler(static_cast<IStream*>(this), &m_marshaler);
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr)
            return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_ISequentialStream || iid == IID_IStream) {
            *object = static_cast<IStream*>(this);
        } else if (iid == IID_IAgileObject) {
            *object = static_cast<IAgileObject*>(this);
        } else if (iid == IID_IMarshal && m_marshaler) {
            return m_marshaler->QueryInterface(iid, object);
        } else {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_references; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --m_references;
        if (left == 0)
            delete this;
        return left;
    }

    HRESULT STDMETHODCALLTYPE Read(void* buffer, ULONG wanted, ULONG* given) override {
        if (buffer == nullptr && wanted > 0)
            return STG_E_INVALIDPOINTER;
        const std::lock_guard lock(m_mutex);
        if (m_failed)
            return give(given, 0, STG_E_READFAULT);
        const std::span<std::byte> out(static_cast<std::byte*>(buffer), wanted);
        std::size_t filled = 0;
        while (filled < out.size() && !m_ended) {
            auto count = m_body->read(out.subspan(filled));
            if (!count) {
                m_failed = true;
                // The bytes read before the failure go first; the next read reports it.
                return give(given, filled, filled > 0 ? S_OK : STG_E_READFAULT);
            }
            m_ended = *count == 0;
            filled += *count;
        }
        return give(given, filled, filled < out.size() ? S_FALSE : S_OK);
    }

    HRESULT STDMETHODCALLTYPE Write(const void*, ULONG, ULONG* written) override {
        if (written != nullptr)
            *written = 0;
        return STG_E_ACCESSDENIED;
    }

    HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER move, DWORD origin,
                                   ULARGE_INTEGER* reached) override {
        const std::lock_guard lock(m_mutex);
        const auto here = static_cast<LONGLONG>(m_position);
        LONGLONG target = 0;
        switch (origin) {
            case STREAM_SEEK_SET:
                target = move.QuadPart;
                break;
            case STREAM_SEEK_CUR:
                target = here + move.QuadPart;
                break;
            case STREAM_SEEK_END: {
                const auto size = m_body->size();
                if (!size)
                    return STG_E_INVALIDFUNCTION;
                target = static_cast<LONGLONG>(*size) + move.QuadPart;
                break;
            }
            default:
                return STG_E_INVALIDFUNCTION;
        }
        // The body reads forward, and can start again from the top.
        if (target == 0 && here != 0) {
            if (!m_body->rewind())
                return STG_E_INVALIDFUNCTION;
            m_position = 0;
            m_ended = false;
            m_failed = false;
        } else if (target != here) {
            return STG_E_INVALIDFUNCTION;
        }
        if (reached != nullptr)
            reached->QuadPart = m_position;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE Stat(STATSTG* stat, DWORD) override {
        if (stat == nullptr)
            return STG_E_INVALIDPOINTER;
        *stat = STATSTG{};
        stat->type = STGTY_STREAM;
        stat->grfMode = STGM_READ;
        stat->cbSize.QuadPart = m_body->size().value_or(0);
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE CopyTo(IStream* target, ULARGE_INTEGER wanted, ULARGE_INTEGER* read,
                                     ULARGE_INTEGER* written) override {
        if (target == nullptr)
            return STG_E_INVALIDPOINTER;
        std::vector<std::byte> piece(64 * 1024);
        ULONGLONG total_read = 0;
        ULONGLONG total_written = 0;
        HRESULT result = S_OK;
        while (total_read < wanted.QuadPart) {
            const auto asked =
                static_cast<ULONG>(std::min<ULONGLONG>(piece.size(), wanted.QuadPart - total_read));
            ULONG got = 0;
            result = Read(piece.data(), asked, &got);
            if (FAILED(result) || got == 0)
                break;
            total_read += got;
            ULONG put = 0;
            result = target->Write(piece.data(), got, &put);
            total_written += put;
            if (FAILED(result) || put < got || got < asked)
                break;
        }
        if (read != nullptr)
            read->QuadPart = total_read;
        if (written != nullptr)
            written->QuadPart = total_written;
        return FAILED(result) ? result : S_OK;
    }

    HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER) override { return STG_E_ACCESSDENIED; }
    HRESULT STDMETHODCALLTYPE Commit(DWORD) override { return S_OK; }  // nothing is written
    HRESULT STDMETHODCALLTYPE Revert() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
        return STG_E_INVALIDFUNCTION;
    }
    HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
        return STG_E_INVALIDFUNCTION;
    }
    HRESULT STDMETHODCALLTYPE Clone(IStream** copy) override {
        if (copy != nullptr)
            *copy = nullptr;
        return E_NOTIMPL;
    }

  private:
    ~AgileBodyStream() = default;

    HRESULT give(ULONG* given, std::size_t count, HRESULT result) {
        m_position += count;
        if (given != nullptr)
            *given = static_cast<ULONG>(count);
        return result;
    }

    const std::shared_ptr<BodyStream> m_body;
    std::atomic<ULONG> m_references{1};
    ComPtr<IUnknown> m_marshaler;  // the free-threaded marshaler, aggregated
    std::mutex m_mutex;
    ULONGLONG m_position = 0;
    bool m_ended = false;
    bool m_failed = false;
};

}  // namespace

ComPtr<IStream> new_body_stream(std::shared_ptr<BodyStream> body) {
    ComPtr<IStream> stream;
    stream.Attach(new AgileBodyStream(std::move(body)));
    return stream;
}

}  // namespace ombrelune::platform::windows::webview2
