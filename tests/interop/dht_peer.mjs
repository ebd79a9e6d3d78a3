// A few bittorrent-dht nodes on 127.0.0.1 for the Mainline interoperability test.
// Commands arrive as JSON lines on stdin; each gets one JSON line on stdout. Byte
// strings travel as hex. No bootstrap: the nodes know each other and whatever node
// the test adds, nothing else.
import crypto from 'crypto'
import readline from 'readline'
import DHT from 'bittorrent-dht'

const SPKI = Buffer.from('302a300506032b6570032100', 'hex')
const PKCS8 = Buffer.from('302e020100300506032b657004220420', 'hex')

function verify (sig, msg, pk) {
  try {
    const key = crypto.createPublicKey({ key: Buffer.concat([SPKI, pk]), format: 'der', type: 'spki' })
    return crypto.verify(null, msg, key, sig)
  } catch (e) {
    return false
  }
}

function signer (seedHex) {
  const priv = crypto.createPrivateKey({
    key: Buffer.concat([PKCS8, Buffer.from(seedHex, 'hex')]), format: 'der', type: 'pkcs8'
  })
  const pub = crypto.createPublicKey(priv).export({ format: 'der', type: 'spki' }).subarray(-32)
  return { k: pub, sign: (msg) => crypto.sign(null, msg, priv) }
}

// The bytes BEP 44 signs: the bencoded dictionary's inner part, salt first.
function sigData (salt, seq, v) {
  const parts = []
  if (salt.length) parts.push(Buffer.from(`4:salt${salt.length}:`), salt)
  parts.push(Buffer.from(`3:seqi${seq}e1:v${v.length}:`), v)
  return Buffer.concat(parts)
}

const hex = (b) => (b ? Buffer.from(b).toString('hex') : null)
const buf = (h) => Buffer.from(h || '', 'hex')

const nodes = []
for (let i = 0; i < 3; i++) nodes.push(new DHT({ bootstrap: false, verify, host: '127.0.0.1' }))
await Promise.all(nodes.map((n) => new Promise((resolve) => n.listen(0, '127.0.0.1', resolve))))
for (const a of nodes) {
  for (const b of nodes) if (a !== b) a.addNode({ host: '127.0.0.1', port: b.address().port, id: b.nodeId })
}

function query (i, to, q, a) {
  return new Promise((resolve) => {
    nodes[i]._rpc.query(to, { q, a: Object.assign({ id: nodes[i]._rpc.id }, a) }, (err, reply) => {
      if (err) resolve({ code: err.code || 0 })
      else resolve({ r: reply.r })
    })
  })
}

async function handle (c) {
  const to = { host: c.host, port: c.port }
  const n = nodes[c.node || 0]
  switch (c.op) {
    case 'add':
      for (const d of nodes) d.addNode(to)
      return { ok: true }
    case 'ping': {
      const a = await query(c.node || 0, to, 'ping', {})
      return a.r ? { id: hex(a.r.id) } : a
    }
    case 'find_node': {
      const a = await query(c.node || 0, to, 'find_node', { target: buf(c.target) })
      return a.r ? { nodes: a.r.nodes ? a.r.nodes.length / 26 : 0 } : a
    }
    case 'get_peers': {
      const a = await query(c.node || 0, to, 'get_peers', { info_hash: buf(c.info_hash) })
      if (!a.r) return a
      return { token: hex(a.r.token), values: (a.r.values || []).length }
    }
    case 'announce': {
      const a = await query(c.node || 0, to, 'announce_peer',
        { info_hash: buf(c.info_hash), port: c.announce_port, token: buf(c.token) })
      return a.r ? { ok: true } : a
    }
    case 'get': {
      const a = await query(c.node || 0, to, 'get', { target: buf(c.target) })
      if (!a.r) return a
      const out = { token: hex(a.r.token) }
      if (a.r.v) {
        const salt = buf(c.salt)
        out.seq = a.r.seq
        out.v = hex(a.r.v)
        out.verified = verify(a.r.sig, sigData(salt, a.r.seq, a.r.v), a.r.k) &&
          n._hash(Buffer.concat([a.r.k, salt])).equals(buf(c.target))
      }
      return out
    }
    case 'put': {
      const key = signer(c.seed)
      const salt = buf(c.salt)
      const v = buf(c.v)
      const a = { token: buf(c.token), k: key.k, seq: c.seq, v, sig: key.sign(sigData(salt, c.seq, v)) }
      if (salt.length) a.salt = salt
      if (typeof c.cas === 'number') a.cas = c.cas
      const r = await query(c.node || 0, to, 'put', a)
      return r.r ? { ok: true } : r
    }
    case 'dht_put': {
      const key = signer(c.seed)
      const opts = { k: key.k, seq: c.seq, v: buf(c.v), sign: key.sign }
      if (c.salt) opts.salt = buf(c.salt)
      return await new Promise((resolve) => n.put(opts, (err, hash, count) =>
        resolve(err ? { error: String(err) } : { target: hex(hash), n: count })))
    }
    case 'stored': {
      const val = n._values.get(c.target)
      return val ? { seq: val.seq, v: hex(val.v) } : {}
    }
    default:
      return { error: 'unknown op' }
  }
}

console.log(JSON.stringify({
  ready: true,
  ports: nodes.map((n) => n.address().port),
  ids: nodes.map((n) => hex(n.nodeId))
}))
const rl = readline.createInterface({ input: process.stdin })
rl.on('line', async (line) => {
  let out
  try {
    out = await handle(JSON.parse(line))
  } catch (e) {
    out = { error: String(e) }
  }
  console.log(JSON.stringify(out))
})
rl.on('close', () => {
  for (const n of nodes) n.destroy()
  process.exit(0)
})
