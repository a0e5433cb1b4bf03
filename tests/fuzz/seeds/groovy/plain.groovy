package app

import java.util.List

class Repo extends Base implements Store {
  List<String> names = []

  String first() { return names.get(0) }

  static Repo make() { new Repo() }
}

interface Store {
  String first()
}
