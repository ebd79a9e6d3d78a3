export function util() { return 42; }
