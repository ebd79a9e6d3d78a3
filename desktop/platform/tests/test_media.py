"""Microphone and camera for push-to-talk and calls: granted to the app's own page;
the screen refused; no peer connections of the page's own; WebCodecs present."""
import harness


def test_devices_of_the_own_page(s):
    h = s.start()
    r = h.js("""const ask = async (c) => {
                  try {
                    const st = await navigator.mediaDevices.getUserMedia(c);
                    const kinds = st.getTracks().map(t => t.kind).sort().join();
                    st.getTracks().forEach(t => t.stop());
                    return kinds;
                  } catch (e) { return e.name; }
                };
                let screen;
                try { await navigator.mediaDevices.getDisplayMedia({video: true}); screen = 'granted'; }
                catch (e) { screen = e.name; }
                return [location.origin, await ask({audio: true}), await ask({video: true}),
                        await ask({audio: true, video: true}), screen,
                        typeof RTCPeerConnection, typeof VideoEncoder, typeof AudioEncoder]""", timeout=30)
    assert r[:4] == ["app://localhost", "audio", "video", "audio,video"], r
    assert r[4] != "granted", r
    assert r[5:] == ["undefined", "function", "function"], r
    codecs = h.js("""const v = await VideoEncoder.isConfigSupported({codec: 'vp8', width: 320, height: 240,
                                                                 bitrate: 350000, framerate: 15});
                     const a = await AudioEncoder.isConfigSupported({codec: 'opus', sampleRate: 48000,
                                                                     numberOfChannels: 1, bitrate: 32000});
                     return [v.supported, a.supported]""", timeout=30)
    print(f"figure: WebCodecs here: VP8 encoder {codecs[0]}, Opus encoder {codecs[1]}")


if __name__ == "__main__":
    harness.main([test_devices_of_the_own_page])
