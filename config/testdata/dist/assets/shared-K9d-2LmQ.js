export function greet(name) {
  return `Xin chào, ${name}!`;
}
