"""The microphone for push-to-talk: granted to the app's own page, for audio alone."""
import harness


def test_microphone_alone(s):
    h = s.start()
    r = h.js("""const ask = async (c) => {
                  try {
                    const st = await navigator.mediaDevices.getUserMedia(c);
                    const kinds = st.getTracks().map(t => t.kind).join();
                    st.getTracks().forEach(t => t.stop());
                    return kinds;
                  } catch (e) { return e.name; }
                };
                return [location.origin, await ask({audio: true}), await ask({video: true}),
                        await ask({audio: true, video: true})]""", timeout=30)
    assert r == ["app://localhost", "audio", "NotAllowedError", "NotAllowedError"], r


if __name__ == "__main__":
    harness.main([test_microphone_alone])
