export class Svc {
  constructor(private readonly repo: Repo, plain: Other, public log: Logger) {}
  get(id: string): Item { return this.repo.find(id); }
}
interface Repo { find(id: string): Item; }
enum Color { Red }
type Id = string;
