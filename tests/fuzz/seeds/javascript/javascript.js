import x from "./x";
export function outer(a, {b, c: d}) {
  items.forEach(() => {
    function inner() { function deeper() {} }
  });
}
export class Widget {
  render() {}
}
class Helper { run() {} }
export default function () {}
